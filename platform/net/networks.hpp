#pragma once
// Which addresses the daemon may open connections to: an optional allow-list of networks and
// ports, and the classes of address that are never a peer (link-local, multicast). Checked on
// the address a connection is about to be opened to, after name resolution, so that a name
// that resolves elsewhere later cannot lead around the check.
//
// Allow-list syntax, entries separated by commas (blanks around an entry are ignored):
//   10.0.0.0/8            a network, any port
//   192.0.2.7             one address (a /32, or /128 for IPv6)
//   10.1.0.0/16:8000      a network, one port
//   10.1.0.0/16:8000-8100 a network, a range of ports (both ends included)
//   fd00::/8              an IPv6 network, any port
//   [fd00::/8]:8000-8100  an IPv6 network with ports: the network in brackets
// A network's address must have no bits set past its prefix (10.1.2.0/16 is refused).

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace net {

// An address and port; IPv4 addresses are held in their IPv4-mapped IPv6 form, so that a
// mapped IPv6 address is judged as the IPv4 address it stands for.
struct Endpoint {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  // "192.0.2.7:8000" or "[fd00::1]:8000".
  std::string String() const;
};

// The endpoint of an AF_INET or AF_INET6 socket address; nullopt for any other family.
std::optional<Endpoint> EndpointOf(const sockaddr* address, socklen_t length);
// The endpoint of an IP literal and port (for tests and tools).
std::optional<Endpoint> ParseEndpoint(std::string_view ip, std::uint16_t port);

class AllowList {
 public:
  struct Entry {
    std::array<std::uint8_t, 16> ip{};
    int prefix = 0;  // bits of the 128-bit form
    std::uint16_t firstPort = 1, lastPort = 65535;
  };

  struct ParseResult;
  // Fails with a text that names the entry and what is wrong with it.
  static ParseResult Parse(std::string_view text);

  bool Allows(const Endpoint& e) const;
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct AllowList::ParseResult {
  AllowList list;
  errors::error err;
};

// Why a connection to e is refused: "link-local address" or "multicast address" whatever the
// list says, "not in the allowed networks" when a list is given and does not allow it; empty
// when it is allowed. Loopback and every other class are allowed without a list.
std::string_view Refusal(const Endpoint& e, const AllowList* allowed);

}  // namespace net
