#include "platform/metrics/endpoint.hpp"

#include <array>
#include <chrono>
#include <future>
#include <unordered_map>

#include "platform/errors/escape.hpp"

namespace metrics {
namespace {

constexpr int kFirstCode = 100, kLastCode = 599;
// Connections the metrics endpoint keeps open at once, in all and per client address.
constexpr std::size_t kMaxConns = 64, kMaxConnsPerPeer = 16;

// The status code a handler sent, for counting; the response itself passes through unchanged.
class StatusWriter final : public http::ResponseWriter {
 public:
  explicit StatusWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (code_ == 0) code_ = status;
    w_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (code_ == 0) code_ = http::StatusOK;
    w_.Write(data);
  }
  // What the server sends when the handler wrote nothing.
  [[nodiscard]] int Code() const { return code_ == 0 ? http::StatusOK : code_; }

 private:
  http::ResponseWriter& w_;
  int code_ = 0;
};

struct RouteCounts {
  RouteCounts(std::string name, std::string method)
      : name(std::move(name)), method(std::move(method)) {}
  const std::string name;
  const std::string method;
  // One counter per status code from 100 to 599; a code outside counts as the last one.
  std::array<Counter, kLastCode - kFirstCode + 1> byCode{};
  Histogram duration{kRequestBuckets};
};

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

class RequestCounts {
 public:
  RequestCounts(const std::vector<Route>& routes, RequestFamilies names)
      : names_(std::move(names)) {
    for (const Route& r : routes) {
      if (byPath_.contains(r.path)) continue;  // the router serves the first one
      byPath_.emplace(r.path, counts_.size());
      counts_.push_back(std::make_unique<RouteCounts>(r.name, r.method));
    }
    counts_.push_back(std::make_unique<RouteCounts>(std::string(kNoRoute), ""));
  }

  RouteCounts& Of(const http::Request& r) {
    const auto it = byPath_.find(std::string_view(r.Path));
    if (it != byPath_.end() && counts_[it->second]->method == r.Method) return *counts_[it->second];
    return *counts_.back();
  }

  void Collect(Writer& w) const {
    w.Family(names_.requests, "HTTP requests answered, by route and status code.", "counter");
    for (const auto& c : counts_) {
      for (std::size_t i = 0; i < c->byCode.size(); ++i) {
        if (const std::uint64_t n = c->byCode[i].Value(); n != 0) {
          w.Sample(names_.requests, {{"route", c->name}, {"code", std::to_string(kFirstCode + i)}}, n);
        }
      }
    }
    w.Family(names_.duration, "Time from the start to the end of a request's handler, by route.",
             "histogram");
    for (const auto& c : counts_)
      w.HistogramSamples(names_.duration, {{"route", c->name}}, c->duration.Read());
  }

 private:
  const RequestFamilies names_;
  std::vector<std::unique_ptr<RouteCounts>> counts_;  // the routes, then "none"
  std::unordered_map<std::string, std::size_t, PathHash, std::equal_to<>> byPath_;
};

void serveMetrics(Registry& registry, http::ResponseWriter& w, http::Request& r) {
  if (r.Path != "/metrics") {
    http::NotFound(w, r);
    return;
  }
  if (r.Method != "GET") {
    w.Header().Set("Allow", "GET");
    http::Error(w, "405 method not allowed", http::StatusMethodNotAllowed);
    return;
  }
  w.Header().Set("Content-Type", kContentType);
  w.Write(registry.Expose());
}

}  // namespace

http::Handler ObserveRequests(http::Handler handler, const std::vector<Route>& routes,
                              RequestFamilies names, Registry& registry) {
  std::string key = names.requests;
  auto counts = std::make_shared<RequestCounts>(routes, std::move(names));
  registry.SetCollector(std::move(key), [counts](Writer& w) { counts->Collect(w); });
  return [counts, handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    RouteCounts& route = counts->Of(r);
    const auto start = std::chrono::steady_clock::now();
    StatusWriter status(w);
    handler(status, r);
    route.duration.Observe(std::chrono::steady_clock::now() - start);
    const int code = std::clamp(status.Code(), kFirstCode, kLastCode);
    route.byCode[static_cast<std::size_t>(code - kFirstCode)].Inc();
  };
}

std::pair<std::unique_ptr<Endpoint>, errors::error> Endpoint::Start(std::string addr,
                                                                    Registry& registry) {
  if (addr.empty()) return {nullptr, nullptr};
  AddProcessCollector(registry);
  http::ServerConfig cfg;
  cfg.Addr = addr;
  cfg.handler = [&registry](http::ResponseWriter& w, http::Request& r) {
    serveMetrics(registry, w, r);
  };
  // The scrape runs on the endpoint's own network thread: it takes nothing from the service's
  // handler threads, and a slow scrape delays only the next scrape.
  cfg.Inline = [](const http::Request&) { return true; };
  cfg.ioThreads = 1;
  cfg.ReadTimeout = std::chrono::seconds(10);
  cfg.WriteTimeout = std::chrono::seconds(30);
  // A scrape is a small GET from a few collectors: the endpoint reads no body, takes small
  // headers and keeps few connections, so that nobody who reaches it can make it hold much.
  cfg.MaxHeaderBytes = 16 << 10;
  cfg.Body = [](const http::Request&) { return http::BodyPlan{.use = http::BodyUse::kSkip}; };
  cfg.Conns = std::make_shared<http::ConnLimiter>(kMaxConns, kMaxConnsPerPeer);

  std::unique_ptr<Endpoint> e(new Endpoint);
  e->server_ = std::make_unique<http::Server>(std::move(cfg));
  std::promise<errors::error> served;
  std::future<errors::error> result = served.get_future();
  e->thread_ = std::thread([server = e->server_.get(), served = std::move(served)]() mutable {
    errors::error err = errors::New("metrics server ended by an exception");
    (void)errors::RunCatching("metrics server", [&] { err = server->ListenAndServe(); });
    served.set_value(std::move(err));
  });
  e->port_ = e->server_->WaitListening();
  if (e->port_ == 0) {
    e->thread_.join();
    errors::error err = result.get();
    return {nullptr, errors::New("metrics address " + addr + ": " +
                                 (err ? err->Error() : std::string("not listening")))};
  }
  return {std::move(e), nullptr};
}

void Endpoint::Shutdown() {
  server_->Shutdown();
  if (thread_.joinable()) thread_.join();
}

Endpoint::~Endpoint() {
  Shutdown();
}

}  // namespace metrics
