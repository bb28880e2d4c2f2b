#include "platform/httpclient/client.hpp"

#include <pthread.h>

#include <algorithm>
#include <future>
#include <map>
#include <system_error>

#include "platform/errors/escape.hpp"
#include "platform/httpclient/admission.hpp"
#include "platform/httpclient/easy.hpp"
#include "platform/httpclient/exchange.hpp"
#include "platform/httpclient/idle.hpp"
#include "platform/httpclient/loop.hpp"
#include "platform/httpclient/shares.hpp"
#include "platform/httpclient/tls.hpp"
#include "platform/os/memory.hpp"

namespace httpclient {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

metrics::Counter* outcomeOf(const Metrics& m, const Response& r, bool cancelled) {
  if (cancelled) return m.cancelled;
  if (r.err || r.status == 0) return m.failed;
  return r.status >= 200 && r.status < 300 ? m.ok : m.httpError;
}

// The thread's name: the client's, with dashes for spaces, within Linux's 15 characters.
std::string threadName(std::string name) {
  std::replace(name.begin(), name.end(), ' ', '-');
  return name.substr(0, 15);
}

}  // namespace

// Destroyed bottom up: the spare handles, then the multi handle (and its connections) before
// the sessions and headers they use.
struct Client::Core {
  explicit Core(const Options& options)
      : loop(options.maxIdleConnections),
        pool(static_cast<std::size_t>(options.maxIdleConnections)),
        admission(options) {}

  SlistPtr headers = JSONHeaders();
  Shares shares;
  Loop loop;
  HandlePool pool;
  Admission admission;
  std::map<CURL*, std::shared_ptr<Exchange>> active;
  // When the last call in flight ended; none: nothing kept since the last release.
  std::optional<Clock::time_point> idleSince;
};

Client::Client(std::optional<TLSSettings> tls, Options options) : options_(std::move(options)) {
  globalInit();
  if (tls) tls_ = std::make_unique<TLS>(std::move(*tls));
  try {
    core_ = std::make_unique<Core>(options_);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), options_.name + ": epoll or eventfd");
  }
}

Client::~Client() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    t = std::move(thread_);  // none when the thread ended idle
  }
  core_->loop.Wake();
  if (t.joinable()) t.join();
}

ClientStats Client::Stats() const {
  return {connections_.load(), tls_ ? tls_->Handshakes() : 0, tls_ ? tls_->Resumed() : 0};
}

Response Client::Do(Request request) {
  auto done = std::make_shared<std::promise<Response>>();
  std::future<Response> response = done->get_future();
  Start(std::move(request), [done](Response r) { done->set_value(std::move(r)); });
  return response.get();
}

void Client::Start(Request request, std::function<void(Response)> done) {
  auto x = std::make_shared<Exchange>();
  x->request = std::move(request);
  x->queuedAt = Clock::now();
  x->allowed = options_.allowed.get();
  x->metrics = &options_.metrics;
  const std::string& url = x->request.url;
  if (x->request.ctx) {
    if (errors::error err = x->request.ctx->Err()) {
      Count(options_.metrics.cancelled);
      done({0, {}, URLError(url, err->Error())});
      return;
    }
  }
  x->done = std::move(done);
  Count(options_.metrics.inFlight, 1);
  bool closing = false;
  bool first = false;  // the thread takes the whole queue: only the first call wakes it
  std::string failure;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
    if (closing) {
      failure = options_.name + " closed";
    } else if (!running_) {  // the thread ended idle, or never ran: a new one takes the call
      try {
        incoming_.push_back(x);
        thread_ =
            std::thread([this] { (void)errors::RunCatching(options_.name, [this] { run(); }); });
        running_ = true;
      } catch (const std::system_error&) {
        incoming_.pop_back();
        failure = options_.name + ": no thread for the call";
      }
    } else {
      first = incoming_.empty();
      incoming_.push_back(x);
    }
  }
  if (!failure.empty()) {
    x->cancelled = closing;
    x->response = {0, {}, URLError(url, failure)};
    complete(x);
    return;
  }
  if (first) core_->loop.Wake();
  if (!x->request.ctx) return;
  // Registered after the transfer is queued: a context that has ended by now still reaches
  // the client's thread after the transfer, and removes it.
  context::AfterFuncHandle onEnd =
      x->request.ctx->AfterFunc([this, weak = std::weak_ptr<Exchange>(x)] {
        if (auto ended = weak.lock()) {
          std::lock_guard lock(mu_);
          cancelled_.push_back(std::move(ended));
        }
        core_->loop.Wake();
      });
  std::lock_guard lock(x->mu);
  if (!x->completed) x->onEnd = std::move(onEnd);
}

// Hands the response over, once; the context's hook goes first.
void Client::complete(const std::shared_ptr<Exchange>& x) const {
  context::AfterFuncHandle onEnd;
  {
    std::lock_guard lock(x->mu);
    x->completed = true;
    onEnd = std::move(x->onEnd);
  }
  onEnd.Stop();
  std::function<void(Response)> done = std::move(x->done);
  if (!done) return;
  Count(options_.metrics.inFlight, -1);
  Count(outcomeOf(options_.metrics, x->response, x->cancelled));
  done(std::move(x->response));
}

void Client::start(const std::shared_ptr<Exchange>& x) {
  core_->admission.Queue(x);
  admit();
}

void Client::admit() {
  core_->admission.Admit(
      core_->active.size(), [this](const std::shared_ptr<Exchange>& x) { add(x); },
      [this](const std::shared_ptr<Exchange>& x) { complete(x); });
}

void Client::add(const std::shared_ptr<Exchange>& x) {
  Core& c = *core_;
  if (!c.loop.IsOpen()) open();
  x->easy = c.pool.Take();
  Configure(*x, options_, c.headers.get(), tls_ != nullptr);
  CURL* e = x->easy.get();
  if (tls_) {
    tls_->Apply(e);
    // Sessions are kept per server: the share follows the scheme, host and port alone.
    curl_easy_setopt(e, CURLOPT_SHARE, c.shares.For(x->request.url));
  }
  c.active.emplace(e, x);
  c.loop.Add(e);
}

void Client::finish(const std::shared_ptr<Exchange>& x, int result) {
  Core& c = *core_;
  const long opened = Conclude(*x, static_cast<CURLcode>(result));
  connections_.fetch_add(static_cast<std::uint64_t>(opened), std::memory_order_relaxed);
  CURL* e = x->easy.get();
  c.loop.Remove(e);
  c.active.erase(e);
  c.admission.NotConnecting(*x);
  c.pool.GiveBack(std::move(x->easy));
  complete(x);
}

void Client::abandon(const std::shared_ptr<Exchange>& x, const errors::error& reason) {
  Core& c = *core_;
  if (x->easy) {
    c.loop.Remove(x->easy.get());
    c.active.erase(x->easy.get());
    x->easy.reset();
  } else {
    (void)c.admission.Dequeue(x);
  }
  c.admission.NotConnecting(*x);
  x->cancelled = true;
  x->response = Response{0, {}, URLError(x->request.url, reason->Error()), false};
  complete(x);
}

// A multi handle, and with TLS empty session caches: made by the first call after the start
// or a release, so that an idle client holds none.
void Client::open() {
  if (tls_) core_->shares.Open();
  core_->loop.Open();
}

// libcurl closes idle connections only when a later transfer looks at them, so an idle
// client lets them go by closing its multi handle; the next call opens a new one. The TLS
// sessions go too: each holds its server's certificate, and the sessions of a fan-out,
// scattered over the heap, would keep much of the freed memory from going back to the
// system. The next calls make full handshakes.
void Client::release() {
  Core& c = *core_;
  c.loop.Release();  // first: its connections use the handles and sessions below
  c.pool.Clear();
  c.idleSince.reset();
  c.shares.Release();
  // Nothing is allocated anew first, so no new block sits among the freed ones.
  os::ReturnFreeMemory();
}

// Called by the client's thread once it has let everything go: ends the thread unless a call
// came meanwhile (see EndIdleThread).
bool Client::stopIdle() {
  std::thread self;
  {
    std::lock_guard lock(mu_);
    if (!incoming_.empty() || !cancelled_.empty() || closing_) return false;
    running_ = false;
    self = std::move(thread_);
  }
  EndIdleThread(std::move(self), options_.released);
  return true;
}

void Client::run() {
  pthread_setname_np(pthread_self(), threadName(options_.name).c_str());
  Core& c = *core_;
  const errors::error closed = errors::New(options_.name + " closed");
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
      while (!c.admission.Empty()) abandon(c.admission.Oldest(), closed);
      while (!c.active.empty()) {
        std::shared_ptr<Exchange> x = c.active.begin()->second;
        abandon(x, closed);
      }
      return;
    }
    for (auto& x : incoming) start(x);
    // A context that ended removes its transfer wherever it stands.
    for (auto& x : cancelled) {
      if (x->easy ? c.active.contains(x->easy.get()) : c.admission.Waiting(x)) {
        abandon(x, x->request.ctx->Err());
      }
    }
    admit();
    // New transfers have set the timer to now: they start through the timeout action. A
    // multi handle whose transfers all ended at once (their contexts ended as they came) is
    // idle from now.
    if (!c.active.empty() || (c.loop.IsOpen() && !c.idleSince)) {
      c.idleSince = Clock::now();
    } else if (c.idleSince && Clock::now() - *c.idleSince >= options_.releaseAfter) {
      release();
    }
    // Nothing held and nothing to do: the thread ends, and the next call starts another.
    if (!c.loop.IsOpen() && c.admission.Empty() && stopIdle()) return;
    // Woken by libcurl's timer, and while calls wait, by the admission's next moment.
    c.loop.Step(c.admission.Next(), [&](CURL* e, CURLcode result) {
      auto it = c.active.find(e);
      if (it == c.active.end()) return;
      std::shared_ptr<Exchange> x = it->second;
      finish(x, result);
    });
    admit();
  }
}

}  // namespace httpclient
