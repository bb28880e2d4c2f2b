#pragma once
// One transfer's libcurl handle: its options, the callbacks that read the answer and watch
// the connect, the response made of what they saw, and the spare handles that the next
// transfers take instead of new ones.

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/httpclient/exchange.hpp"

namespace httpclient {

using SlistPtr = std::unique_ptr<curl_slist, ossl::Deleter<curl_slist_free_all>>;

// The request headers of every call: the JSON content type and nothing else of ours.
SlistPtr JSONHeaders();

// Sets every option of the exchange's handle for its request, TLS aside (see TLS::Apply).
// The time limit counts the time the call waited for its turn.
void Configure(Exchange& x, const Options& options, const curl_slist* headers, bool tls);

// Fills the exchange's response from its ended transfer; returns the connections it opened.
long Conclude(Exchange& x, CURLcode result);

// Handles of ended transfers, for the next ones: a new handle costs allocations (buffers
// among them) that a fan-out would otherwise make and free per call. Client thread only.
class HandlePool {
 public:
  explicit HandlePool(std::size_t max) : max_(max) {}
  // A spare handle, or a new one; a spare keeps its options, and Configure sets them all.
  CurlPtr Take();
  // Kept while fewer than max are spare, with nothing of its exchange left reachable.
  void GiveBack(CurlPtr easy);
  void Clear() { spare_.clear(); }

 private:
  std::size_t max_;
  std::vector<CurlPtr> spare_;
};

}  // namespace httpclient
