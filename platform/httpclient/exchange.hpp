#pragma once
// One call as the client's thread sees it: the request, its libcurl handle while it is in
// flight, what the callbacks learnt, and the response handed over once.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/context/context.hpp"
#include "platform/httpclient/client.hpp"
#include "platform/net/networks.hpp"
#include "platform/ossl/ossl.hpp"

namespace httpclient {

using Clock = std::chrono::steady_clock;
using CurlPtr = std::unique_ptr<CURL, ossl::Deleter<curl_easy_cleanup>>;

class Admission;

struct Exchange {
  Request request;
  CurlPtr easy;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool headDone = false;  // the final answer's head has arrived
  bool headOnly = false;  // ended at the head on purpose (readBodyOnlyOn)
  bool tooLarge = false;
  bool cancelled = false;          // ended by its context or the client's end, not by the server
  bool connecting = false;         // holds a turn at connecting (see Admission)
  Admission* admission = nullptr;  // the one that gave the turn
  const net::AllowList* allowed = nullptr;  // the client's list, if any
  const Metrics* metrics = nullptr;         // the client's
  std::string refused;                      // why a resolved address was not connected to
  Clock::time_point queuedAt{};
  Response response;
  std::function<void(Response)> done;

  std::mutex mu;  // guards what follows: set by the caller, taken by the client's thread
  bool completed = false;
  context::AfterFuncHandle onEnd;
};

// `Post "URL": reason`, the wording of every failure.
errors::error URLError(std::string_view url, std::string_view reason);

inline void Count(metrics::Counter* c) {
  if (c != nullptr) c->Inc();
}
inline void Count(metrics::Gauge* g, std::int64_t d) {
  if (g != nullptr) g->Add(d);
}

}  // namespace httpclient
