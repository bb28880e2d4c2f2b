/*
 * Gives each server origin one of the session shares in turn, remembered until the map fills or
 * Open starts over.
 */
#include "platform/httpclient/shares.hpp"

namespace httpclient {

void Shares::Open() {
  for (auto& share : shares_) {
    share.reset(curl_share_init());
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  shareOf_.clear();
  next_ = 0;
}

void Shares::Release() {
  for (auto& share : shares_) share.reset();
  shareOf_.clear();
}

CURLSH* Shares::For(std::string_view url) {
  std::string_view origin = url;
  origin = origin.substr(0, origin.find('/', origin.find("://") + 3));
  auto it = shareOf_.find(origin);
  if (it == shareOf_.end()) {
    if (shareOf_.size() >= kMaxOrigins) shareOf_.clear();
    it = shareOf_.emplace(origin, next_++ % kShards).first;
  }
  return shares_[it->second].get();
}

}  // namespace httpclient
