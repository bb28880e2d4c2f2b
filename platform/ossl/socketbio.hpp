#pragma once
// A BIO over a socket descriptor, for TLS connections on non-blocking sockets.

#include "platform/ossl/ossl.hpp"

namespace ossl {

// Reads with recv(2) and writes with send(2) and MSG_NOSIGNAL: OpenSSL's own socket BIO
// writes with write(2), which raises SIGPIPE on a peer that has gone. EAGAIN sets the retry
// flags, so that SSL_get_error reports WANT_READ or WANT_WRITE. The descriptor is not the
// BIO's: freeing the BIO leaves it open. Null when OpenSSL cannot make one.
[[nodiscard]] BioPtr NewSocketBio(int fd);

}  // namespace ossl
