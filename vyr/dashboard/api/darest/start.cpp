#include "vyr/dashboard/api/darest/start.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/http.hpp"
#include "platform/lifetime/immortal.hpp"
#include "platform/metrics/endpoint.hpp"
#include "vyr/dashboard/api/darest/metrics.hpp"
#include "vyr/dashboard/api/darest/routes.hpp"
#include "vyr/microservices/auth/cjwt/cjwtclient/middleware.hpp"
#include "vyr/microservices/common/api/rest/form.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/tlscipher/tls-config.hpp"

namespace darest {
namespace {

using namespace std::chrono_literals;

// The process-wide front and server. Never destroyed: the shutdown sequence may still reach
// them while the process exits.
struct Process {
  std::mutex mu;
  std::condition_variable changed;
  std::shared_ptr<HTTPRest> front;
  std::shared_ptr<http::Server> server;  // set while a Do serves
  std::optional<http::ServerTLSOptions> tls;  // the files of server's TLS listener, if any
  bool shutDown = false;                 // sticky: a later Do serves nothing
  // From the moment a Do reads the TLS files until its server is set (or the Do ends): a
  // reload then waits, so that files replaced after that reading are not missed.
  bool starting = false;
  std::uint64_t dosEnded = 0;
};

Process& process() {
  static lifetime::Immortal<Process> p;  // the server's threads outlive main's return
  return *p;
}

// Which bodies the server reads before a request's chain runs. The router answers everything
// but a route's own path and method without a body, and liveness never reads one; on the
// other routes a body is read once the token in the headers or query has passed, or when the
// token may be in the body (a form): then it counts as unchecked until the chain's token check
// passes. A request whose token fails whatever its body holds keeps its body unread.
http::BodyPlan planBody(const http::Request& r) {
  const RouteRow* row = nullptr;
  for (const RouteRow& candidate : RouteRows()) {
    if (candidate.path == r.Path && candidate.method == r.Method) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr || !row->access.tokenChecked) return {.use = http::BodyUse::kSkip};
  switch (cjwtclient::CheckBeforeBody(r)) {
    case cjwtclient::BeforeBody::kPasses:
      return {.use = http::BodyUse::kRead};
    case cjwtclient::BeforeBody::kFails:
      return {.use = http::BodyUse::kSkip};
    case cjwtclient::BeforeBody::kInBody:
      break;
  }
  const bool encoded = rest::FormBodyOf(r) == rest::FormBody::kURLEncoded;
  return {.use = http::BodyUse::kUnchecked,
          .limit = encoded ? rest::kMaxFormSize : rest::kMaxMultipartBody};
}

// The routes by name, for counting the requests of each.
std::vector<metrics::Route> metricRoutes() {
  std::vector<metrics::Route> out;
  for (const rest::Route& r : RouteTable()) out.push_back({r.Name, r.Method, r.Pattern});
  return out;
}

// The TLS listener that DASHBOARD_TLS_CERT and DASHBOARD_TLS_KEY ask for, with client
// certificates required when DASHBOARD_TLS_CLIENT_CA names their CAs; none when all three are
// unset. Half a setting is an error rather than plain HTTP: the operator asked for TLS.
struct ListenerTLS {
  std::shared_ptr<ssl_ctx_st> ctx{};
  http::ServerTLSOptions opts{};  // what ctx was made of, for a reload
  errors::error err{};
};
ListenerTLS listenerTLS(const Settings& settings, const tlscipher::TLSConfig& tls) {
  const std::optional<std::string>& cert = settings.tlsCert;
  const std::optional<std::string>& key = settings.tlsKey;
  const std::optional<std::string>& clientCA = settings.tlsClientCA;
  if (!cert && !key && !clientCA) return {};
  if (!cert || !key) {
    return {.err = errors::New(std::string("TLS listener: ") +
                               (cert  ? "DASHBOARD_TLS_CERT is set but DASHBOARD_TLS_KEY is not"
                                : key ? "DASHBOARD_TLS_KEY is set but DASHBOARD_TLS_CERT is not"
                                      : "DASHBOARD_TLS_CLIENT_CA is set but "
                                        "DASHBOARD_TLS_CERT and DASHBOARD_TLS_KEY are not"))};
  }
  http::ServerTLSOptions opts{.CertFile = *cert,
                              .KeyFile = *key,
                              .ClientCAFile = clientCA.value_or(""),
                              .MinVersion = tls.minVersion,
                              .MaxVersion = tls.maxVersion,
                              .Groups = tlscipher::OpenSSLGroupsList(tls.groups)};
  auto [ctx, err] = http::NewServerTLS(opts);
  if (err) return {.err = errors::New("TLS listener: " + err->Error())};
  return {std::move(ctx), std::move(opts), nullptr};
}

template <class H>
std::shared_ptr<H> newHandler(const std::shared_ptr<dacal::CAL>& cal) {
  auto h = std::make_shared<H>();
  h->CALSession = cal;
  return h;
}

}  // namespace

std::shared_ptr<HTTPRest> NewHTTPRest(std::shared_ptr<dacal::CAL> cal, Settings settings) {
  auto h = std::make_shared<HTTPRest>();
  h->settings = std::move(settings);
  h->CALSession = cal;
  h->DashboardHealth = newHandler<DashboardHealthHandler>(cal);
  h->RegisterAgent = newHandler<RegisterAgentHandler>(cal);
  h->GetAllAgents = newHandler<GetAllAgentsHandler>(cal);
  h->RunHealth = newHandler<RunHealthHandler>(cal);
  h->GetNumberOfAgents = newHandler<GetNumberOfAgentsHandler>(cal);
  h->ListAgents = newHandler<ListAgentsHandler>(cal);
  h->SetDashboardGlobalConfig = newHandler<SetDashboardGlobalConfigHandler>(cal);
  h->GetDashboardGlobalConfig = newHandler<GetDashboardGlobalConfigHandler>(cal);
  h->SetDashboardConfig = newHandler<SetDashboardConfigHandler>(cal);
  h->GetAllDashboardConfig = newHandler<GetAllDashboardConfigHandler>(cal);
  h->GetDashboardConfig = newHandler<GetDashboardConfigHandler>(cal);
  h->DelDashboardConfig = newHandler<DelDashboardConfigHandler>(cal);

  Process& p = process();
  std::lock_guard lock(p.mu);
  if (!p.front) p.front = h;
  return h;
}

std::shared_ptr<HTTPRest> ProcessHTTPRest() {
  Process& p = process();
  std::lock_guard lock(p.mu);
  return p.front;
}

errors::error HTTPRest::Do() {
  Process& p = process();
  // A Do that ends before serving still wakes WaitListening.
  const auto notServing = [&p](errors::error err) {
    std::lock_guard lock(p.mu);
    p.starting = false;
    ++p.dosEnded;
    p.changed.notify_all();
    return err;
  };
  if (errors::error err = routesInit()) return notServing(err);
  {
    std::lock_guard lock(p.mu);
    p.starting = true;
  }
  const tlscipher::TLSConfig tls = tlscipher::readTLSConfig("server");
  ListenerTLS listener = listenerTLS(settings, tls);
  if (listener.err) return notServing(listener.err);
  const ListenerLimits& limits = settings.limits;
  http::Handler router = metrics::ObserveRequests(rest::NewRouter(RouteTable()), metricRoutes(),
                                                   stats::Requests());
  http::InlineFunc runsInline = rest::InlineRequests(RouteTable());
  clog::Info("Starting VYR dashboard");

  http::ServerConfig cfg;
  cfg.Addr = settings.addr;
  cfg.handler = std::move(router);
  cfg.Inline = std::move(runsInline);
  cfg.ReadTimeout = 60s;
  cfg.WriteTimeout = 300s;
  cfg.TLSConfig = http::TLSConfig{
      .MinVersion = tls.minVersion, .MaxVersion = tls.maxVersion, .CurvePreferences = tls.groups};
  cfg.TLS = listener.ctx;
  cfg.Body = planBody;
  cfg.UncheckedBodies = std::make_shared<http::ByteBudget>(limits.uncheckedBodyBytes);
  cfg.Conns = std::make_shared<http::ConnLimiter>(limits.maxConns, limits.maxConnsPerPeer);
  stats::ObserveListener(cfg.Conns, cfg.UncheckedBodies);
  auto server = std::make_shared<http::Server>(std::move(cfg));
  // Prometheus metrics on an address of their own when asked for; they stop with the API.
  auto [metricsEndpoint, metricsErr] =
      metrics::Endpoint::Start(settings.metricsAddr);

  if (metricsErr) return notServing(metricsErr);
  {
    std::unique_lock lock(p.mu);
    if (p.shutDown) {
      lock.unlock();
      return notServing(http::ErrServerClosed());
    }
    p.server = server;
    p.tls = listener.ctx ? std::optional(listener.opts) : std::nullopt;
    p.starting = false;
  }
  p.changed.notify_all();
  errors::error err = server->ListenAndServe();
  if (metricsEndpoint) metricsEndpoint->Shutdown();
  {
    std::lock_guard lock(p.mu);
    if (p.server == server) p.server.reset();
    ++p.dosEnded;
  }
  p.changed.notify_all();
  return err;
}

void Shutdown() {
  std::shared_ptr<http::Server> server;
  {
    Process& p = process();
    std::lock_guard lock(p.mu);
    p.shutDown = true;
    server = p.server;
  }
  if (server) server->Shutdown();
}

TLSReload ReloadTLS() {
  std::shared_ptr<http::Server> server;
  http::ServerTLSOptions opts;
  {
    Process& p = process();
    std::unique_lock lock(p.mu);
    p.changed.wait(lock, [&p] { return !p.starting; });
    if (!p.server || !p.tls) return {};
    server = p.server;
    opts = *p.tls;
  }
  auto [ctx, err] = http::NewServerTLS(opts);
  if (!err) err = server->SetTLS(std::move(ctx));
  return {true, std::move(err)};
}

void ResetShutdownForTesting() {
  Process& p = process();
  std::lock_guard lock(p.mu);
  p.shutDown = false;
}

std::uint16_t WaitListening() {
  Process& p = process();
  std::shared_ptr<http::Server> server;
  {
    std::unique_lock lock(p.mu);
    const std::uint64_t ended = p.dosEnded;
    p.changed.wait(lock, [&] { return p.server != nullptr || p.dosEnded != ended; });
    server = p.server;
  }
  return server ? server->WaitListening() : 0;
}

}  // namespace darest
