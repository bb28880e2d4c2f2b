#pragma once
// Address handling shared by the dialers and Connect, with Go's net package wording for its
// failures (the service reports them as they are).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"

namespace zk::net {

struct HostPort {
  std::string host, port;
  errors::error err;
};
// Go's net.SplitHostPort: "[v6]:port" or "host:port".
HostPort SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

// The addresses of host, as Go's net.LookupHost: an IP literal is returned as is; a name that
// does not resolve fails with "lookup <host>: no such host".
std::pair<std::vector<std::string>, errors::error> LookupHost(std::string_view host);

bool IsIP(std::string_view host);

}  // namespace zk::net
