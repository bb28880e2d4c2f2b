/*
 * Parses an allow-list text into networks and port ranges, and checks endpoints against it. Every
 * address is held in one 128-bit form, where IPv4 becomes the IPv4-mapped IPv6 address. Parse cuts
 * the text at commas, trims blanks and passes each entry to parseEntry, stopping at the first bad
 * one. An IPv4 prefix length is raised by 96, so it counts bits of the mapped form. Allows scans
 * the entries until one matches both prefix and port range, and Refusal applies the fixed
 * link-local and multicast classes before the list.
 */
#include "platform/net/networks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace net {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

// Ten zero bytes then 0xff 0xff; the last four, zero here, take the IPv4 address.
constexpr Bytes kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Bytes mapped(const in_addr& a) {
  Bytes out = kMappedPrefix;
  // in_addr is in network byte order, so its four bytes land in address order.
  std::memcpy(out.data() + 12, &a, 4);
  return out;
}

// Only the 12-byte prefix decides, so an IPv6 literal written as ::ffff:a.b.c.d counts as IPv4
// here too.
bool isMapped(const Bytes& ip) { return std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix.begin()); }

// Whether the first `bits` bits of a and b agree.
bool samePrefix(const Bytes& a, const Bytes& b, int bits) {
  // For bits 20, two whole bytes are compared, then byte 2 under mask 0xf0; bits 128 compares all
  // 16 and returns before reading a[16]; bits 0 compares nothing and matches any address.
  const int whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  // The shift is done in int and the cast keeps the low byte: rest 3 gives 0x7f8, then 0xf8.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool hostBitsClear(const Bytes& ip, int bits) {
  // Tests each bit from position bits to 127, most significant bit first within a byte; for bits
  // 128 the loop does not run.
  for (int i = bits; i < 128; ++i) {
    if (ip[i / 8] & (0x80 >> (i % 8))) return false;
  }
  return true;
}

// An IPv4 or IPv6 literal, in the 128-bit form; the second member tells IPv4.
std::optional<std::pair<Bytes, bool>> parseIP(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return std::pair{mapped(v4), true};
  Bytes v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return std::pair{v6, false};
  return std::nullopt;
}

std::optional<int> parseNumber(std::string_view s, int max) {
  int n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars accepts a leading minus for int, hence n < 0; trailing text such as "8x" leaves end
  // short and fails.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0 || n > max) {
    return std::nullopt;
  }
  return n;
}

// Only spaces and tabs are blanks; other whitespace stays and makes the entry fail.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// One entry, or the reason it is not one.
std::pair<AllowList::Entry, std::string> parseEntry(std::string_view entry) {
  AllowList::Entry out;
  std::string_view network = entry, ports;
  // Bracketed: the network inside, then nothing or ":" and the ports.
  if (entry.starts_with('[')) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return {out, "missing ']'"};
    network = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {out, "expected ':' and ports after ']'"};
      ports = rest.substr(1);
      if (ports.empty()) return {out, "missing ports after ':'"};
    }
  } else if (const std::size_t colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    network = entry.substr(0, colon);  // an IPv4 network and its ports
    ports = entry.substr(colon + 1);
    if (ports.empty()) return {out, "missing ports after ':'"};
  }
  // Without a slash, substr(0, npos) takes the whole network text.
  const std::size_t slash = network.find('/');
  const auto ip = parseIP(std::string(network.substr(0, slash)));
  if (!ip) return {out, "not an IP address or network"};
  const auto& [bytes, v4] = *ip;
  int prefix = 128;
  if (slash != std::string_view::npos) {
    const auto bits = parseNumber(network.substr(slash + 1), v4 ? 32 : 128);
    if (!bits) return {out, v4 ? "prefix length not 0 to 32" : "prefix length not 0 to 128"};
    prefix = *bits + (v4 ? 96 : 0);
  }
  if (!hostBitsClear(bytes, prefix)) return {out, "address has bits set past the prefix length"};
  out.ip = bytes;
  out.prefix = prefix;
  if (!ports.empty()) {
    // Without a dash, first parses the whole text and last repeats it, a single port; port 0 and a
    // reversed range such as "8100-8000" are refused.
    const std::size_t dash = ports.find('-');
    const auto first = parseNumber(ports.substr(0, dash), 65535);
    const auto last =
        dash == std::string_view::npos ? first : parseNumber(ports.substr(dash + 1), 65535);
    if (!first || !last || *first == 0 || *last < *first) {
      return {out, "ports not a port or a range FIRST-LAST of ports 1 to 65535"};
    }
    // Without ports the Entry defaults 1 to 65535 stay, so an endpoint with port 0 matches no
    // entry.
    out.firstPort = static_cast<std::uint16_t>(*first);
    out.lastPort = static_cast<std::uint16_t>(*last);
  }
  return {out, ""};
}

}  // namespace

std::string Endpoint::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  // A mapped address prints as dotted IPv4; all others as bracketed IPv6.
  if (isMapped(ip)) {
    inet_ntop(AF_INET, ip.data() + 12, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

// Each family's length is checked against its full struct before the copy, so a short address is
// never read past its end; ports come from network byte order.
std::optional<Endpoint> EndpointOf(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return Endpoint{mapped(in.sin_addr), ntohs(in.sin_port)};
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in{};
    std::memcpy(&in, address, sizeof in);
    Endpoint e{{}, ntohs(in.sin6_port)};
    std::memcpy(e.ip.data(), &in.sin6_addr, 16);
    return e;
  }
  return std::nullopt;
}

std::optional<Endpoint> ParseEndpoint(std::string_view ip, std::uint16_t port) {
  const auto parsed = parseIP(std::string(ip));
  if (!parsed) return std::nullopt;
  return Endpoint{parsed->first, port};
}

AllowList::ParseResult AllowList::Parse(std::string_view text) {
  ParseResult out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // When no comma is left, comma - start is huge and substr stops at the end of the text; a
    // trailing comma or an empty text gives an empty entry and fails.
    const std::string_view entry = trim(text.substr(start, comma - start));
    if (entry.empty()) {
      out.err = errors::New("empty entry in the list of networks");
      return out;
    }
    auto [parsed, why] = parseEntry(entry);
    if (!why.empty()) {
      // The entry is cut to 64 characters in the message.
      out.err = errors::New("network \"" + std::string(entry.substr(0, 64)) + "\": " + why);
      return out;
    }
    out.list.entries_.push_back(parsed);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Entries match independently, so their order does not change the answer.
bool AllowList::Allows(const Endpoint& e) const {
  for (const Entry& n : entries_) {
    if (samePrefix(e.ip, n.ip, n.prefix) && e.port >= n.firstPort && e.port <= n.lastPort) {
      return true;
    }
  }
  return false;
}

std::string_view Refusal(const Endpoint& e, const AllowList* allowed) {
  const Bytes& ip = e.ip;
  if (isMapped(ip)) {
    if (ip[12] == 169 && ip[13] == 254) return "link-local address";
    if ((ip[12] & 0xf0) == 224) return "multicast address";
  } else {
    // fe80::/10 is link-local (top ten bits), ff00::/8 is multicast.
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return "link-local address";
    if (ip[0] == 0xff) return "multicast address";
  }
  // A null list skips this check, so only the two fixed classes are refused.
  if (allowed != nullptr && !allowed->Allows(e)) return "not in the allowed networks";
  return {};
}

}  // namespace net
