/*
 * Checks the host-and-port helpers against tables of exact results and error texts. SplitHostPort
 * accepts a bracketed IPv6 host, an empty host and an empty port, but refuses bare IPv6, stray
 * brackets and a missing port. JoinHostPort brackets any host that holds a colon, so its output
 * splits back to the same host. LookupHost returns an IP literal unchanged and fails on an empty
 * name.
 */
#include "platform/net/net.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SplitHostPort, SplitsAndFailsAsGoDoes) {
  const struct {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // nullptr: no error
  } cases[] = {
      {"zk1.example:2281", "zk1.example", "2281", nullptr},
      {"127.0.0.1:80", "127.0.0.1", "80", nullptr},
      {"[::1]:8080", "::1", "8080", nullptr},
      {":8080", "", "8080", nullptr},
      {"host:", "host", "", nullptr},  // the port is the caller's to check
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const net::HostPort hp = net::SplitHostPort(c.in);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
    // errors::Text renders a null error as "<nil>", so the rows that succeed compare against that
    // text.
    EXPECT_EQ(errors::Text(hp.err), c.err != nullptr ? c.err : "<nil>");
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(net::JoinHostPort("10.0.0.1", "2281"), "10.0.0.1:2281");
  EXPECT_EQ(net::JoinHostPort("fe80::1", "2281"), "[fe80::1]:2281");
  const net::HostPort back = net::SplitHostPort(net::JoinHostPort("fe80::1", "2281"));
  EXPECT_EQ(back.host, "fe80::1");
}

TEST(LookupHost, LiteralsAsTheyAreNamesResolved) {
  // A literal comes back as the only address. IsIP takes bare addresses only, not the bracketed
  // form used inside host:port text.
  EXPECT_EQ(net::LookupHost("10.1.2.3").first, std::vector<std::string>{"10.1.2.3"});
  EXPECT_TRUE(net::IsIP("::1"));
  EXPECT_FALSE(net::IsIP("[::1]"));
  EXPECT_FALSE(net::LookupHost("localhost").first.empty());
  EXPECT_EQ(errors::Text(net::LookupHost("").second), "lookup : no such host");
}

}  // namespace
