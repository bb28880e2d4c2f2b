#pragma once
// "host:port" addresses and host look-ups, failures worded as Go's net package words them
// (the daemon reports them as they are, so operators see the suite's usual texts).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"

namespace net {

struct HostPort {
  std::string host, port;
  errors::error err;
};
// Splits "[v6]:port" or "host:port" at the last colon; the port is not checked. A missing
// port, a colon in an unbracketed host or a stray bracket fails with "address ADDR: missing
// port in address", "...: too many colons in address" and the like (net.SplitHostPort's texts).
HostPort SplitHostPort(std::string_view hostport);
// "host:port", or "[host]:port" when host holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The addresses of host, without duplicates: an IP literal is returned as is; a name that does
// not resolve fails with "lookup <host>: no such host", other failures with "lookup <host>: "
// and the resolver's reason (net.LookupHost's texts).
std::pair<std::vector<std::string>, errors::error> LookupHost(std::string_view host);

// An IPv4 or IPv6 literal (without brackets).
bool IsIP(std::string_view host);

}  // namespace net
