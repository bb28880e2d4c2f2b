#pragma once
// TLS session caches, so that a new connection to a server seen before resumes its session.
// A libcurl share keeps at most 8 TLS sessions: servers take the shares in turn as they are
// first seen, eight to a share, so that the sessions of up to 512 servers are kept (a hash of
// the address would crowd some shares past eight while others stay short). Client thread only.

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ossl/ossl.hpp"

namespace httpclient {

class Shares {
 public:
  // Empty caches, and every server's turn forgotten.
  void Open();
  // Lets every session go.
  void Release();
  // The share of the server of url (by scheme, host and port alone).
  CURLSH* For(std::string_view url);

 private:
  static constexpr std::size_t kShards = 64;
  // Past this many servers seen, the turns start over: a server then may lose its session once.
  static constexpr std::size_t kMaxOrigins = 8 * 1024;

  using SharePtr = std::unique_ptr<CURLSH, ossl::Deleter<curl_share_cleanup>>;
  std::array<SharePtr, kShards> shares_;
  std::map<std::string, std::size_t, std::less<>> shareOf_;
  std::size_t next_ = 0;
};

}  // namespace httpclient
