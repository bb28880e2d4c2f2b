/*
 * Splits and joins "host:port" strings and resolves host names to address texts. Each failure is
 * built as an errors::error whose text names the address or host. SplitHostPort checks where the
 * brackets and colons sit, by index, before it cuts the string. LookupHost returns an IP literal
 * directly through IsIP. Otherwise it walks getaddrinfo's result list and turns each IPv4 or IPv6
 * entry into text with inet_ntop.
 */
#include "platform/net/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/os/os.hpp"

namespace net {

HostPort SplitHostPort(std::string_view hp) {
  HostPort out;
  // Clears host and port, so a failed split never returns a partial result beside err.
  const auto bad = [&](const char* why) {
    out.err = errors::New("address " + std::string(hp) + ": " + why);
    out.host.clear();
    out.port.clear();
    return out;
  };
  // The last colon separates the port; for "[::1]:80" i is 5, the colon right after ']'.
  const std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return bad("missing port in address");
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hp.size()) return bad("missing port in address");
    // In the bracketed form the port colon must follow ']' at once: "[::1]x:80" has end 4 and i 6,
    // and hp[5] is 'x', so "missing port"; "[::1]:80:90" has i 8 and hp[5] ':', so "too many
    // colons".
    if (end + 1 != i) {
      return bad(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    // For "[::1]:80", substr(1, end - 1) yields "::1", without either bracket.
    out.host = std::string(hp.substr(1, end - 1));
    // j and k are where the searches for stray brackets start, past the opening '[' and past its
    // ']', so the pair itself is not counted; unbracketed, both stay 0 and any bracket fails.
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    // An unbracketed "::1:80" leaves host "::1", which is refused here.
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  // The port is whatever follows the last colon, unchecked; "host:" gives an empty port and no
  // error.
  out.port = std::string(hp.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon in host brings brackets, so an IPv6 literal splits back into the same host.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool IsIP(std::string_view host) {
  const std::string h(host);
  // Sized for the larger address form; only the return codes are used.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::pair<std::vector<std::string>, errors::error> LookupHost(std::string_view host) {
  const std::string h(host);
  const auto fail = [&](const std::string& why) {
    return std::pair<std::vector<std::string>, errors::error>{
        {}, errors::New("lookup " + h + ": " + why)};
  };
  // An embedded NUL would cut the C string given to getaddrinfo, so such a name fails before any
  // lookup.
  if (h.empty() || h.find('\0') != std::string::npos) return fail("no such host");
  // A literal comes back as written, not normalised, and no resolver is asked.
  if (IsIP(h)) return {{h}, nullptr};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // A fixed socket type keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return fail("no such host");
    // EAI_SYSTEM leaves the reason in errno.
    if (rc == EAI_SYSTEM) return fail(os::ErrnoText(errno));
    return fail(gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    // a is computed for any family but is only used below when the family is AF_INET or AF_INET6.
    const void* a =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    // Other families are skipped, and repeats are dropped by a linear search that keeps first-seen
    // order.
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
        inet_ntop(ai->ai_family, a, buf, sizeof buf) != nullptr &&
        std::find(out.begin(), out.end(), buf) == out.end()) {
      out.emplace_back(buf);
    }
  }
  freeaddrinfo(res);
  // A result with no IPv4 or IPv6 entry also ends as "no such host".
  if (out.empty()) return fail("no such host");
  return {std::move(out), nullptr};
}

}  // namespace net
