#pragma once
// The end-to-end tests' side of the daemon's API: one request per connection over raw
// sockets (so that nothing about the request is a client library's choice), and tokens
// signed as the suite signs them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct Reply {
  int status = 0;  // 0: no complete reply (refused, reset, time-out)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A connected socket to 127.0.0.1:port, trying for a few seconds; -1 when that fails.
int Dial(std::uint16_t port, int attempts = 300);
// The reply in raw bytes, read until the peer closed.
Reply ParseReply(const std::string& raw);
// One POST on its own connection ("Connection: close"); headers are whole lines without
// CRLF. Gives up on a reply after 60 s.
Reply Post(std::uint16_t port, std::string_view target, std::string_view body,
           const std::vector<std::string>& headers);

std::string Base64url(std::string_view data);
// A token with this header and payload (JSON texts), signed with HMAC-SHA256 under key.
std::string Jwt(std::string_view payload, std::string_view key,
                std::string_view header = R"({"alg":"HS256","typ":"JWT"})");

}  // namespace testsupport
