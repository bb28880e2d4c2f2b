#pragma once
// The metrics' side of HTTP: the endpoint that serves a registry to Prometheus, and the
// counting of the requests a service answers. Kept apart from metrics.hpp so that the packages
// that only count do not take in the HTTP server.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"
#include "platform/metrics/metrics.hpp"

namespace metrics {

// A route as the router serves it: requests with exactly this method and path.
struct Route {
  std::string name;
  std::string method;
  std::string path;
};

// The label of the requests that reach no route (the router's own 404, 405 and redirects).
inline constexpr std::string_view kNoRoute = "none";

// The names of the two families that ObserveRequests fills: the service's own.
struct RequestFamilies {
  std::string requests;  // counter: requests answered, by route and status code
  std::string duration;  // histogram: time from the handler's start to its end, by route
};

// handler, counting each request it answers by route and status code and timing it per route
// (the families named by names). The counters are fixed arrays made here, one per route and
// code, so a request pays a look-up of its path, two clock reads and two relaxed increments.
// Making it again replaces the earlier one's figures in the registry.
[[nodiscard]] http::Handler ObserveRequests(http::Handler handler, const std::vector<Route>& routes,
                                            RequestFamilies names, Registry& registry = Default());

// GET /metrics on an address of its own, answered from one network thread that does all the
// scrape-time work; any other path gets 404, another method on /metrics 405. The registry gets
// the process_* families too.
class Endpoint {
 public:
  // Nothing listens when addr is empty (nullptr, no error). A listen failure (a malformed
  // address, a port in use) is returned, naming the address.
  [[nodiscard]] static std::pair<std::unique_ptr<Endpoint>, errors::error> Start(
      std::string addr, Registry& registry = Default());
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Stops accepting and waits for the scrapes in progress; safe twice.
  void Shutdown();
  [[nodiscard]] std::uint16_t Port() const { return port_; }

 private:
  Endpoint() = default;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace metrics
