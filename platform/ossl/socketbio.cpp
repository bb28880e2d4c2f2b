/*
 * Defines an OpenSSL BIO type over a socket descriptor that sends with MSG_NOSIGNAL, so writing to
 * a closed peer returns an error instead of raising SIGPIPE. Reads and writes retry on EINTR and
 * set the BIO retry flags on EAGAIN, so TLS calls on nonblocking sockets can report that they must
 * wait. A recv returning zero is remembered for BIO_CTRL_EOF. Each BIO owns a heap BioFd that
 * bioDestroy deletes; the descriptor itself is not closed.
 */
#include "platform/ossl/socketbio.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace ossl {
namespace {

struct BioFd {
  int fd;
  bool eof = false;
};

int bioWrite(BIO* b, const char* in, std::size_t n, std::size_t* written) {
  auto* d = static_cast<BioFd*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t r;
  do {
    r = ::send(d->fd, in, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) {
    *written = static_cast<std::size_t>(r);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
  return 0;
}

int bioRead(BIO* b, char* out, std::size_t n, std::size_t* got) {
  auto* d = static_cast<BioFd*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t r;
  do {
    r = ::recv(d->fd, out, n, 0);
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    *got = static_cast<std::size_t>(r);
    return 1;
  }
  *got = 0;
  if (r == 0) {
    d->eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(b);
  }
  return 0;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      // True only after a recv has returned 0.
      return static_cast<BioFd*>(BIO_get_data(b))->eof ? 1 : 0;
    default:
      // Any other control reports 0, as unsupported.
      return 0;
  }
}

int bioDestroy(BIO* b) {
  delete static_cast<BioFd*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* const m = [] {
    // The method table is built once, thread-safely as a static local, with a fresh type index
    // from OpenSSL.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket, no SIGPIPE");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return m;
}

}  // namespace

BioPtr NewSocketBio(int fd) {
  BioPtr bio(BIO_new(socketMethod()));
  if (!bio) return bio;
  BIO_set_data(bio.get(), new BioFd{fd});
  // Marking the BIO initialised lets OpenSSL call its read and write functions.
  BIO_set_init(bio.get(), 1);
  return bio;
}

}  // namespace ossl
