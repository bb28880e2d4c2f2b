#include "vyr/microservices/common/policy/vyr2agent/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>
#include <string_view>
#include <system_error>

#include "platform/errors/escape.hpp"
#include "platform/metrics/metrics.hpp"

namespace vyr2agent {
namespace {

metrics::Gauge& callsInFlight = metrics::Default().NewGauge(
    "vyr_dashboard_agent_calls_in_flight", "Agent calls started and not yet ended.");
metrics::Counter& callsOf(std::string_view outcome) {
  return metrics::Default().NewCounter(
      "vyr_dashboard_agent_calls_total",
      "Agent calls by outcome: a 2xx answer (ok), another status (http_error), no answer or an "
      "unreadable one (failed), ended by the caller or the client's end (cancelled).",
      {{"outcome", std::string(outcome)}});
}
metrics::Counter& callsOK = callsOf("ok");
metrics::Counter& callsHTTPError = callsOf("http_error");
metrics::Counter& callsFailed = callsOf("failed");
metrics::Counter& callsCancelled = callsOf("cancelled");
metrics::Gauge& callsWaiting = metrics::Default().NewGauge(
    "vyr_dashboard_agent_calls_waiting",
    "Agent calls waiting for a free slot among the calls in flight, or for a turn to connect.");
metrics::Counter& destinationsRefused = metrics::Default().NewCounter(
    "vyr_dashboard_agent_destinations_refused_total",
    "Agent connections refused before opening: a link-local or multicast address, or one "
    "outside DASHBOARD_AGENT_NETWORKS.");

metrics::Counter& outcomeOf(const vyr2agent::Response& r, bool cancelled) {
  if (cancelled) return callsCancelled;
  if (r.err || r.status == 0) return callsFailed;
  return r.status >= 200 && r.status < 300 ? callsOK : callsHTTPError;
}

using CurlPtr = std::unique_ptr<CURL, ossl::Deleter<curl_easy_cleanup>>;
using MultiPtr = std::unique_ptr<CURLM, ossl::Deleter<curl_multi_cleanup>>;
using SharePtr = std::unique_ptr<CURLSH, ossl::Deleter<curl_share_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, ossl::Deleter<curl_slist_free_all>>;
using StorePtr = ossl::Ptr<X509_STORE, X509_STORE_free>;

// A libcurl share keeps at most 8 TLS sessions. Agents take these shares in turn as they are
// first seen, eight to a share, so that the sessions of up to 512 agents are kept (a hash of
// the address would crowd some shares past eight while others stay short).
constexpr std::size_t kSessionShards = 64;
// Past this many agents seen, the turns start over: an agent then may lose its session once.
constexpr std::size_t kMaxOrigins = 8 * 1024;

// The wait's longest sleep; new calls and cancellations wake it at once.
constexpr int kPollMs = 1000;

using Clock = std::chrono::steady_clock;

// A file descriptor of the client's own.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long curlVersion(std::uint16_t wire) {
  switch (wire) {
    case 0x0301:
      return CURL_SSLVERSION_TLSv1_0;
    case 0x0302:
      return CURL_SSLVERSION_TLSv1_1;
    case 0x0303:
      return CURL_SSLVERSION_TLSv1_2;
    case 0x0304:
      return CURL_SSLVERSION_TLSv1_3;
    default:
      return CURL_SSLVERSION_DEFAULT;
  }
}

errors::error urlError(std::string_view url, std::string_view reason) {
  std::string text = "Post \"";
  text += url;
  text += "\": ";
  text += reason;
  return errors::New(std::move(text));
}

int ctxIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int countedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

struct Client::Handles {
  // Destroyed bottom up: the multi handle (and its connections) before what they use.
  Fd events{epoll_create1(EPOLL_CLOEXEC)};  // the transfers' sockets and `wakeup`
  Fd wakeup{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  // When libcurl wants its timeouts run next; none: no timer set. Client thread only.
  std::optional<Clock::time_point> due;
  StorePtr roots;
  SlistPtr headers;
  std::array<SharePtr, kSessionShards> shares;
  // Each agent's share, by scheme, host and port; the next agent's turn. Client thread only.
  std::map<std::string, std::size_t, std::less<>> shareOf;
  std::size_t nextShare = 0;
  MultiPtr multi;
  // Easy handles of finished transfers, for the next ones: a new handle costs a dozen
  // allocations (16 KiB buffers among them) that a fan-out would make and free per call.
  std::vector<CurlPtr> spare;  // client thread only
  std::map<CURL*, std::shared_ptr<Exchange>> active;  // client thread only
  // Transfers waiting for their turn to connect; the ones counted as connecting, oldest
  // first, with their turn's start (some may have connected or ended since). Client thread only.
  std::deque<std::shared_ptr<Exchange>> queued;
  std::deque<std::pair<Clock::time_point, std::weak_ptr<Exchange>>> turns;
  long connecting = 0;
  // When the last call in flight ended; none: nothing kept since the last release.
  std::optional<Clock::time_point> idleSince;  // client thread only
};

struct Client::Exchange {
  Request request;
  CurlPtr easy;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool headDone = false;  // the final answer's head has arrived
  bool headOnly = false;  // ended at the head on purpose (readBodyOnlyOn)
  bool tooLarge = false;
  bool cancelled = false;  // ended by its context or the client's end, not by the agent
  bool connecting = false;  // counted in Handles::connecting
  long* connectingCount = nullptr;
  const net::AllowList* allowed = nullptr;  // the client's list, if any
  std::string refused;  // why a resolved address was not connected to
  std::chrono::steady_clock::time_point queuedAt{};
  Response response;
  std::function<void(Response)> done;

  std::mutex mu;  // guards what follows: set by the caller, taken by the client's thread
  bool completed = false;
  context::AfterFuncHandle onEnd;
};

namespace {

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Client::Exchange*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    x->headDone = false;  // a new answer head: an interim 1xx is followed by the real one
    return len;
  }
  if (line != "\r\n" && line != "\n") return len;
  long status = 0;
  curl_easy_getinfo(x->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;
  x->headDone = true;
  if (x->request.readBodyOnlyOn && status != *x->request.readBodyOnlyOn) {
    x->headOnly = true;
    return 0;  // ends the transfer
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Client::Exchange*>(user);
  const std::size_t len = size * n;
  std::string& body = x->response.body;
  if (body.size() + len > x->request.maxBody) {
    x->tooLarge = true;
    return 0;  // ends the transfer
  }
  // Grown by doubling, but never past the limit: a call in flight holds no more than that.
  if (body.size() + len > body.capacity()) {
    body.reserve(std::min(std::max(body.size() + len, 2 * body.capacity()), x->request.maxBody));
  }
  body.append(data, len);
  return len;
}

// The transfer's connection is open (or a kept one was taken): the next transfer may connect.
int onConnected(void* user, char*, char*, int, int) {
  auto* x = static_cast<Client::Exchange*>(user);
  if (x->connecting) {
    x->connecting = false;
    --*x->connectingCount;
  }
  if (x->request.connected) x->request.connected();
  return CURL_PREREQFUNC_OK;
}

// Every address libcurl is about to connect to, after resolution: one that is refused gets
// no socket, and the call fails as a connection that could not be made.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* x = static_cast<Client::Exchange*>(user);
  const std::optional<net::Endpoint> to = net::EndpointOf(&address->addr, address->addrlen);
  const std::string_view why =
      to ? net::Refusal(*to, x->allowed) : std::string_view("not an IP address");
  if (!why.empty()) {
    x->refused = "destination " + (to ? to->String() : std::string("?")) + " refused: ";
    x->refused += why;
    destinationsRefused.Inc();
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Counts each connection's first completed handshake (TLS 1.3 reports the session tickets
// that follow as handshakes too).
void onTLSInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  SSL* s = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(s, countedIndex()) != nullptr) return;
  SSL_set_ex_data(s, countedIndex(), s);
  auto* counters = static_cast<std::array<std::atomic<std::uint64_t>*, 2>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex()));
  if (counters == nullptr) return;
  (*counters)[0]->fetch_add(1, std::memory_order_relaxed);
  if (SSL_session_reused(s)) (*counters)[1]->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Holds what the TLS context callback needs: the settings and the counters.
struct TLSHook {
  const TLSSettings* tls;
  X509_STORE* roots;
  std::array<std::atomic<std::uint64_t>*, 2> counters;
};

namespace {

// Each new connection's TLS context gets the one trust store, the client certificate and the
// handshake counter; libcurl has set the version bounds and peer verification already.
CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
  auto* hook = static_cast<TLSHook*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set1_cert_store(ctx, hook->roots);
  const TLSSettings& tls = *hook->tls;
  if (SSL_CTX_use_certificate(ctx, tls.chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
  for (std::size_t i = 1; i < tls.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, tls.chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  if (SSL_CTX_use_PrivateKey(ctx, tls.key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_ex_data(ctx, ctxIndex(), &hook->counters);
  SSL_CTX_set_info_callback(ctx, onTLSInfo);
  return CURLE_OK;
}

// libcurl says which of a transfer's sockets to watch, for what: the epoll set follows.
int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  const int events = *static_cast<const int*>(user);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(events, EPOLL_CTL_DEL, s, nullptr);  // fails harmlessly once the socket is closed
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  // A socket closed without a word has left the set by itself, and its number may be back.
  if (epoll_ctl(events, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
    epoll_ctl(events, EPOLL_CTL_ADD, s, &ev);
  }
  return 0;
}

// libcurl's one timer: its timeouts are due after ms milliseconds (-1: no timer).
int onTimer(CURLM*, long ms, void* user) {
  auto* due = static_cast<std::optional<Clock::time_point>*>(user);
  if (ms < 0) {
    due->reset();
  } else {
    *due = Clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

}  // namespace

Client::Client(std::optional<TLSSettings> tls, ClientOptions options)
    : tls_(std::move(tls)), options_(options), handles_(std::make_unique<Handles>()) {
  globalInit();
  Handles& h = *handles_;
  if (h.events.fd < 0 || h.wakeup.fd < 0) {
    throw std::system_error(errno, std::generic_category(), "agent client: epoll or eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = h.wakeup.fd;
  epoll_ctl(h.events.fd, EPOLL_CTL_ADD, h.wakeup.fd, &ev);
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, "Accept:");  // no header but the content type of our own
  list = curl_slist_append(list, "Expect:");  // the body follows the head at once
  h.headers.reset(list);
  if (tls_) {
    h.roots.reset(X509_STORE_new());
    for (const auto& cert : tls_->roots) X509_STORE_add_cert(h.roots.get(), cert.get());
    hook_ = std::make_unique<TLSHook>(TLSHook{&*tls_, h.roots.get(), {&handshakes_, &resumed_}});
  }
}

Client::~Client() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    t = std::move(thread_);  // none when the thread ended idle
  }
  wake();
  if (t.joinable()) t.join();
}

namespace {

void* joinAndTrim(void* arg) {
  std::unique_ptr<std::thread> t(static_cast<std::thread*>(arg));
  t->join();
  malloc_trim(0);
  return nullptr;
}

}  // namespace

// Called by the client's thread once it has let everything go: ends the thread unless a call
// came meanwhile. A thread's end hands the blocks its malloc cache still holds (hundreds,
// one per page at worst, scattered over the pages a fan-out used) back to their arenas, and
// a helper thread waits for that end before it hands the freed pages back to the system.
bool Client::stopIdle() {
  std::thread self;
  {
    std::lock_guard lock(mu_);
    if (!incoming_.empty() || !cancelled_.empty() || closing_) return false;
    running_ = false;
    self = std::move(thread_);
  }
  auto* owned = new std::thread(std::move(self));
  pthread_t helper;
  if (pthread_create(&helper, nullptr, joinAndTrim, owned) == 0) {
    pthread_detach(helper);
  } else {
    owned->detach();  // the pages stay until the next release
    delete owned;
  }
  return true;
}

void Client::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(handles_->wakeup.fd, &one, sizeof one);
}

ClientStats Client::Stats() const {
  return {connections_.load(), handshakes_.load(), resumed_.load()};
}

Response Client::Do(Request request) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Response> response;
  };
  auto waiter = std::make_shared<Waiter>();
  Start(std::move(request), [waiter](Response r) {
    {
      std::lock_guard lock(waiter->mu);
      waiter->response = std::move(r);
    }
    waiter->cv.notify_all();  // after the unlock, or the woken caller blocks on the lock at once
  });
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->response.has_value(); });
  return std::move(*waiter->response);
}

void Client::Start(Request request, std::function<void(Response)> done) {
  auto x = std::make_shared<Exchange>();
  x->request = std::move(request);
  x->queuedAt = Clock::now();
  x->allowed = options_.allowed.get();
  const std::string& url = x->request.url;
  if (x->request.ctx) {
    if (errors::error err = x->request.ctx->Err()) {
      callsCancelled.Inc();
      done({0, {}, urlError(url, err->Error())});
      return;
    }
  }
  x->done = std::move(done);
  callsInFlight.Add(1);
  bool closing = false;
  bool first = false;  // the thread takes the whole queue: only the first call wakes it
  const char* failure = nullptr;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
    if (closing) {
      failure = "agent client closed";
    } else if (!running_) {  // the thread ended idle, or never ran: a new one takes the call
      try {
        incoming_.push_back(x);
        thread_ =
            std::thread([this] { (void)errors::RunCatching("agent client", [this] { run(); }); });
        running_ = true;
      } catch (const std::system_error&) {
        incoming_.pop_back();
        failure = "agent client: no thread for the call";
      }
    } else {
      first = incoming_.empty();
      incoming_.push_back(x);
    }
  }
  if (failure != nullptr) {
    x->cancelled = closing;
    x->response = {0, {}, urlError(url, failure)};
    complete(x);
    return;
  }
  if (first) wake();
  if (!x->request.ctx) return;
  // Registered after the transfer is queued: a context that has ended by now still reaches
  // the client's thread after the transfer, and removes it.
  context::AfterFuncHandle onEnd =
      x->request.ctx->AfterFunc([this, weak = std::weak_ptr<Exchange>(x)] {
        if (auto ended = weak.lock()) {
          std::lock_guard lock(mu_);
          cancelled_.push_back(std::move(ended));
        }
        wake();
      });
  std::lock_guard lock(x->mu);
  if (!x->completed) x->onEnd = std::move(onEnd);
}

// Hands the response over, once; the context's hook goes first.
void Client::complete(const std::shared_ptr<Exchange>& x) {
  context::AfterFuncHandle onEnd;
  {
    std::lock_guard lock(x->mu);
    x->completed = true;
    onEnd = std::move(x->onEnd);
  }
  onEnd.Stop();
  std::function<void(Response)> done = std::move(x->done);
  if (!done) return;
  callsInFlight.Add(-1);
  outcomeOf(x->response, x->cancelled).Inc();
  done(std::move(x->response));
}

void Client::start(const std::shared_ptr<Exchange>& x) {
  handles_->queued.push_back(x);
  callsWaiting.Add(1);
  admit();
}

// A waiting call whose time limit has passed ends as a call cut by the limit would; the
// queue is in order of arrival, and every call has the same limit.
void Client::expireQueued() {
  Handles& h = *handles_;
  const Clock::time_point now = Clock::now();
  while (!h.queued.empty() && now - h.queued.front()->queuedAt >= options_.timeout) {
    std::shared_ptr<Exchange> x = std::move(h.queued.front());
    h.queued.pop_front();
    callsWaiting.Add(-1);
    x->response = Response{
        0, {},
        urlError(x->request.url,
                 "timed out after " + std::to_string(options_.timeout.count()) +
                     " milliseconds waiting for a free slot among the calls in flight"),
        false};
    complete(x);
  }
}

// Starts queued transfers while fewer than the most are connecting and fewer than the most
// are in flight. A turn older than the grace stops counting, connected or not.
void Client::admit() {
  Handles& h = *handles_;
  expireQueued();
  const Clock::time_point now = Clock::now();
  while (!h.turns.empty()) {
    auto& [since, weak] = h.turns.front();
    std::shared_ptr<Exchange> x = weak.lock();
    if (x && x->connecting && now - since < options_.connectGrace) break;
    if (x) notConnecting(*x);
    h.turns.pop_front();
  }
  while (!h.queued.empty() &&
         (options_.maxConnecting <= 0 || h.connecting < options_.maxConnecting) &&
         (options_.maxInFlight <= 0 ||
          static_cast<long>(h.active.size()) < options_.maxInFlight)) {
    std::shared_ptr<Exchange> x = std::move(h.queued.front());
    h.queued.pop_front();
    callsWaiting.Add(-1);
    x->connecting = true;
    x->connectingCount = &h.connecting;
    ++h.connecting;
    h.turns.emplace_back(now, x);
    add(x);
  }
}

void Client::add(const std::shared_ptr<Exchange>& x) {
  if (!handles_->multi) open();
  // A spare handle keeps its options, but every one of them is set again below.
  if (handles_->spare.empty()) {
    x->easy.reset(curl_easy_init());
  } else {
    x->easy = std::move(handles_->spare.back());
    handles_->spare.pop_back();
  }
  CURL* e = x->easy.get();
  const Request& r = x->request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, tls_ ? "https" : "http");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, handles_->headers.get());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The smallest send buffer (64 KiB by default): bodies are small, and a fan-out holds one
  // per call in flight.
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
  // A quarter of the default receive buffer: answers are small, and each call holds one.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 4096L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The time limit counts the wait for a turn to connect.
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - x->queuedAt);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, (options_.timeout - waited).count())));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, x.get());
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idleTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->errbuf);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, x.get());
  if (tls_) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);  // our roots only, set in onSSLContext
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSLVERSION,
                     curlVersion(tls_->minVersion) | (curlVersion(tls_->maxVersion) << 16));
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, hook_.get());
    // Sessions are kept per agent: the share follows the scheme, host and port alone.
    std::string_view origin = r.url;
    origin = origin.substr(0, origin.find('/', origin.find("://") + 3));
    Handles& h = *handles_;
    auto it = h.shareOf.find(origin);
    if (it == h.shareOf.end()) {
      if (h.shareOf.size() >= kMaxOrigins) h.shareOf.clear();
      it = h.shareOf.emplace(origin, h.nextShare++ % kSessionShards).first;
    }
    curl_easy_setopt(e, CURLOPT_SHARE, h.shares[it->second].get());
  }
  handles_->active.emplace(e, x);
  curl_multi_add_handle(handles_->multi.get(), e);
}

void Client::finish(const std::shared_ptr<Exchange>& x, int result) {
  CURL* e = x->easy.get();
  Response& out = x->response;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  long opened = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &opened);
  connections_.fetch_add(static_cast<std::uint64_t>(opened), std::memory_order_relaxed);
  out.status = x->headDone ? static_cast<int>(status) : 0;
  const auto code = static_cast<CURLcode>(result);
  if (x->headOnly) {
    out.body.clear();
  } else if (x->tooLarge) {
    out.body.clear();
    out.err = urlError(x->request.url, "response body larger than " +
                                           std::to_string(x->request.maxBody) + " bytes");
    out.reading = true;
  } else if (code != CURLE_OK && !x->refused.empty()) {
    out.body.clear();
    out.err = urlError(x->request.url, x->refused);
  } else if (code != CURLE_OK) {
    out.body.clear();
    out.err = urlError(x->request.url, x->errbuf[0] != '\0' ? std::string_view(x->errbuf)
                                                            : curl_easy_strerror(code));
    out.reading = x->headDone;
  }
  curl_multi_remove_handle(handles_->multi.get(), e);
  handles_->active.erase(e);
  notConnecting(*x);
  if (handles_->spare.size() < static_cast<std::size_t>(options_.maxIdleConnections)) {
    // Nothing of the exchange stays reachable from the idle handle.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, nullptr);
    handles_->spare.push_back(std::move(x->easy));
  } else {
    x->easy.reset();
  }
  complete(x);
}

void Client::abandon(const std::shared_ptr<Exchange>& x, const errors::error& reason) {
  if (x->easy) {
    curl_multi_remove_handle(handles_->multi.get(), x->easy.get());
    handles_->active.erase(x->easy.get());
    x->easy.reset();
  } else if (std::erase(handles_->queued, x) > 0) {
    callsWaiting.Add(-1);
  }
  notConnecting(*x);
  x->cancelled = true;
  x->response = Response{0, {}, urlError(x->request.url, reason->Error()), false};
  complete(x);
}

void Client::notConnecting(Exchange& x) {
  if (!x.connecting) return;
  x.connecting = false;
  --handles_->connecting;
}

// A multi handle, and with TLS empty session caches, each shared by the agents whose turn it
// is: made by the first call after the start or a release, so that an idle client holds none.
void Client::open() {
  Handles& h = *handles_;
  if (tls_) {
    for (auto& share : h.shares) {
      share.reset(curl_share_init());
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    h.shareOf.clear();
    h.nextShare = 0;
  }
  h.multi.reset(curl_multi_init());
  curl_multi_setopt(h.multi.get(), CURLMOPT_MAXCONNECTS, options_.maxIdleConnections);
  // Event driven: each wake-up costs what its ready sockets need, not a look at every transfer.
  curl_multi_setopt(h.multi.get(), CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(h.multi.get(), CURLMOPT_SOCKETDATA, &h.events.fd);
  curl_multi_setopt(h.multi.get(), CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(h.multi.get(), CURLMOPT_TIMERDATA, &h.due);
}

// libcurl closes idle connections only when a later transfer looks at them, so an idle
// client lets them go by closing its multi handle; the next call opens a new one. The TLS
// sessions go too: each holds the agent's certificate, and 500 of them scattered over the
// heap keep about 15 MB from going back to the system. The next calls make full handshakes.
void Client::release() {
  Handles& h = *handles_;
  h.multi.reset();  // first: its connections use the handles and sessions below
  h.due.reset();
  h.spare.clear();
  h.idleSince.reset();
  for (auto& share : h.shares) share.reset();
  h.shareOf.clear();
  // glibc keeps freed memory in the arenas of the threads that used it; this hands it back.
  // Nothing is allocated anew first, so no new block sits among the freed ones.
  malloc_trim(0);
}

void Client::run() {
  pthread_setname_np(pthread_self(), "agent-client");
  Handles& h = *handles_;
  const errors::error closed = errors::New("agent client closed");
  std::array<epoll_event, 64> ready;
  for (;;) {
    std::deque<std::shared_ptr<Exchange>> incoming;
    std::vector<std::shared_ptr<Exchange>> cancelled;
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      incoming.swap(incoming_);
      cancelled.swap(cancelled_);
      closing = closing_;
    }
    if (closing) {
      for (auto& x : incoming) abandon(x, closed);
      while (!h.queued.empty()) {
        std::shared_ptr<Exchange> x = h.queued.front();
        abandon(x, closed);
      }
      while (!handles_->active.empty()) {
        std::shared_ptr<Exchange> x = handles_->active.begin()->second;
        abandon(x, closed);
      }
      return;
    }
    for (auto& x : incoming) start(x);
    // A context that ended removes its transfer wherever it stands.
    for (auto& x : cancelled) {
      if (x->easy ? handles_->active.contains(x->easy.get())
                  : std::find(h.queued.begin(), h.queued.end(), x) != h.queued.end()) {
        abandon(x, x->request.ctx->Err());
      }
    }
    admit();
    // New transfers have set the timer to now: they start through the timeout action. A
    // multi handle whose transfers all ended at once (their contexts ended as they came) is
    // idle from now.
    if (!h.active.empty() || (h.multi && !h.idleSince)) {
      h.idleSince = Clock::now();
    } else if (h.idleSince && Clock::now() - *h.idleSince >= options_.releaseAfter) {
      release();
    }
    // Nothing held and nothing to do: the thread ends, and the next call starts another.
    if (!h.multi && h.queued.empty() && stopIdle()) return;
    CURLM* multi = h.multi.get();  // none while the client is idle after a release
    // Woken by libcurl's timer, and while transfers wait for their turn, by the oldest
    // turn's end of grace.
    std::optional<Clock::time_point> next = h.due;
    if (!h.queued.empty() && !h.turns.empty()) {
      const Clock::time_point graceEnd = h.turns.front().first + options_.connectGrace;
      if (!next || graceEnd < *next) next = graceEnd;
    }
    if (!h.queued.empty()) {  // the oldest waiting call's time limit
      const Clock::time_point limit = h.queued.front()->queuedAt + options_.timeout;
      if (!next || limit < *next) next = limit;
    }
    int wait = kPollMs;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
      wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPollMs));
    }
    const int n = epoll_wait(h.events.fd, ready.data(), static_cast<int>(ready.size()), wait);
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == h.wakeup.fd) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = read(fd, &count, sizeof count);
        continue;
      }
      if (multi == nullptr) continue;
      const std::uint32_t e = ready[i].events;
      int flags = 0;
      if (e & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
      if (e & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (e & EPOLLERR) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fd, flags, &running);
    }
    if (h.due && Clock::now() >= *h.due) {
      h.due.reset();  // one shot: libcurl sets the next one
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    int left = 0;
    while (CURLMsg* msg = multi ? curl_multi_info_read(multi, &left) : nullptr) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = h.active.find(msg->easy_handle);
      if (it == h.active.end()) continue;
      std::shared_ptr<Exchange> x = it->second;
      finish(x, msg->data.result);
    }
    admit();
  }
}

}  // namespace vyr2agent
