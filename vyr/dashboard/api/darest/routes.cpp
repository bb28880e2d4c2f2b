#include <memory>
#include <utility>
#include <vector>

#include "vyr/dashboard/api/darest/start.hpp"
#include "vyr/microservices/common/api/rest/middleware.hpp"

namespace darest {
namespace {

// Built once per Do, before the server listens; read-only while it serves.
std::vector<rest::Route>& routes() {
  static auto* table = new std::vector<rest::Route>;
  return *table;
}

template <class H>
http::Handler serve(std::shared_ptr<H> h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) { h->ServeHTTP(w, r); };
}

}  // namespace

void routesInit() {
  std::vector<rest::Route>& table = routes();
  table.clear();
  const std::shared_ptr<HTTPRest> h = processHTTPRest();
  if (!h) return;

  // Adapters in list order, the last one outermost: WithContext, then ContextErrorAdapter,
  // then (on the token-checked routes) ValidateAuthToken, then the handler.
  const std::vector<rest::Adapter> open = {rest::ContextErrorAdapter, rest::WithContext};
  table = {
      {"DashboardHealthCheck", "POST", "/api/v1/dashboard/isalive",
       rest::Adapt(serve(h->DashboardHealth), open)},
      // The token-checked routes follow here, one row each and in their table order, wrapped
      // with {rest::ValidateAuthToken, rest::ContextErrorAdapter, rest::WithContext}.
  };
}

const std::vector<rest::Route>& routeTable() {
  return routes();
}

}  // namespace darest
