/*
 * Checks the network allow list and the address checks built on it. AllowList::Parse reads
 * comma-separated addresses or CIDR networks, each optionally limited to one port or a port range.
 * Refusal then gives the reason an endpoint is refused, or an empty string when it is allowed.
 * EndpointOf turns a raw socket address into the Endpoint those checks take.
 */
#include "platform/net/networks.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace {

// Throws on text that is not an IP, so a mistyped row fails the test instead of quietly checking
// some other address.
net::Endpoint at(const char* ip, std::uint16_t port) {
  auto e = net::ParseEndpoint(ip, port);
  if (!e) throw std::runtime_error(std::string("not an IP: ") + ip);
  return *e;
}

TEST(AllowList, ParsesEntriesAndRefusesMalformedOnes) {
  const struct {
    const char* text;
    const char* err;  // nullptr: parses
  } cases[] = {
      {"10.0.0.0/8", nullptr},
      {" 10.0.0.0/8 , 192.0.2.7 ", nullptr},
      {"10.1.0.0/16:8000", nullptr},
      {"10.1.0.0/16:8000-8100", nullptr},
      {"fd00::/8", nullptr},
      {"[fd00::/8]:8000-8100", nullptr},
      {"[::1]", nullptr},
      {"0.0.0.0/0", nullptr},
      {"", "empty entry in the list of networks"},
      {"10.0.0.0/8,", "empty entry in the list of networks"},
      {"example.net", "network \"example.net\": not an IP address or network"},
      {"10.0.0.0/33", "network \"10.0.0.0/33\": prefix length not 0 to 32"},
      {"fd00::/129", "network \"fd00::/129\": prefix length not 0 to 128"},
      {"10.0.0.0/x", "network \"10.0.0.0/x\": prefix length not 0 to 32"},
      {"10.1.2.0/16", "network \"10.1.2.0/16\": address has bits set past the prefix length"},
      {"10.0.0.0/8:", "network \"10.0.0.0/8:\": missing ports after ':'"},
      {"10.0.0.0/8:0", "network \"10.0.0.0/8:0\": ports not a port or a range FIRST-LAST of "
                       "ports 1 to 65535"},
      {"10.0.0.0/8:9000-8000", "network \"10.0.0.0/8:9000-8000\": ports not a port or a range "
                               "FIRST-LAST of ports 1 to 65535"},
      {"10.0.0.0/8:65536", "network \"10.0.0.0/8:65536\": ports not a port or a range "
                           "FIRST-LAST of ports 1 to 65535"},
      {"[fd00::/8", "network \"[fd00::/8\": missing ']'"},
      {"[fd00::/8]8000", "network \"[fd00::/8]8000\": expected ':' and ports after ']'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = net::AllowList::Parse(c.text);
    EXPECT_EQ(errors::Text(parsed.err), c.err != nullptr ? c.err : "<nil>");
  }
}

// What is refused, with and without a list: link-local and multicast always (IPv4-mapped
// IPv6 forms included), the rest only by a list that leaves it out.
TEST(AllowList, RefusalsByAddressClassAndList) {
  // A bare network allows every port; the other entries allow one port or the inclusive range 9000
  // to 9010.
  const auto list =
      net::AllowList::Parse("10.0.0.0/8, 192.0.2.7:8000, 198.51.100.0/24:9000-9010, [fd00::/8]:8000")
          .list;
  const struct {
    const char* ip;
    std::uint16_t port;
    const char* without;  // refusal without a list
    const char* with;     // refusal with the list above
  } cases[] = {
      {"127.0.0.1", 8000, "", "not in the allowed networks"},
      {"::1", 8000, "", "not in the allowed networks"},
      {"10.200.3.4", 1, "", ""},
      {"11.0.0.1", 8000, "", "not in the allowed networks"},
      {"192.0.2.7", 8000, "", ""},
      {"192.0.2.7", 8001, "", "not in the allowed networks"},
      {"198.51.100.9", 9000, "", ""},
      {"198.51.100.9", 9010, "", ""},
      {"198.51.100.9", 9011, "", "not in the allowed networks"},
      {"fd12::5", 8000, "", ""},
      {"fd12::5", 8001, "", "not in the allowed networks"},
      {"::ffff:10.1.1.1", 443, "", ""},
      {"169.254.169.254", 80, "link-local address", "link-local address"},
      {"169.254.0.1", 8000, "link-local address", "link-local address"},
      {"::ffff:169.254.169.254", 80, "link-local address", "link-local address"},
      {"fe80::1", 8000, "link-local address", "link-local address"},
      {"febf::1", 8000, "link-local address", "link-local address"},
      {"fec0::1", 8000, "", "not in the allowed networks"},
      {"224.0.0.1", 8000, "multicast address", "multicast address"},
      {"239.255.255.250", 1900, "multicast address", "multicast address"},
      {"::ffff:224.0.0.251", 5353, "multicast address", "multicast address"},
      {"ff02::1", 8000, "multicast address", "multicast address"},
      {"240.0.0.1", 8000, "", "not in the allowed networks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " port " + std::to_string(c.port));
    const net::Endpoint e = at(c.ip, c.port);
    EXPECT_EQ(net::Refusal(e, nullptr), c.without);
    EXPECT_EQ(net::Refusal(e, &list), c.with);
  }
}

TEST(Endpoint, FromSocketAddresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(8000);
  inet_pton(AF_INET, "169.254.1.2", &v4.sin_addr);
  auto e = net::EndpointOf(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->String(), "169.254.1.2:8000");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9443);
  inet_pton(AF_INET6, "fd00::7", &v6.sin6_addr);
  e = net::EndpointOf(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->String(), "[fd00::7]:9443");

  // A family other than IPv4 or IPv6 gives an empty result.
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_FALSE(net::EndpointOf(&unix, sizeof unix));
  // A length of 4 is shorter than a sockaddr_in, so EndpointOf rejects it even though the family
  // field says AF_INET.
  EXPECT_FALSE(net::EndpointOf(reinterpret_cast<const sockaddr*>(&v4), 4));  // too short
}

}  // namespace
