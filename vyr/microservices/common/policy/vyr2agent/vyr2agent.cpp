/*
 * Sets up and makes the process's calls to agents. SettingsFromEnv reads the bounds from the
 * environment, and Init checks them, stores them in one shared state and installs a single
 * httpclient client, either plain HTTP or HTTPS with the CA, certificate and key files. Each call
 * takes a snapshot of the scheme, client and answer limit under the state's mutex. Health runs and
 * configuration updates each come in a blocking and a callback form. Both forms share a prepare
 * step, which turns the agent's host into a checked URL, and an answer step, which maps sending
 * failures, statuses and bodies to ctserr errors.
 */
#include "vyr/microservices/common/policy/vyr2agent/vyr2agent.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context/duration.hpp"
#include "platform/errors/clip.hpp"
#include "platform/gofmt/gofmt.hpp"
#include "platform/json/json.hpp"
#include "platform/lifetime/immortal.hpp"
#include "platform/os/os.hpp"
#include "platform/ossl/keypair.hpp"
#include "vyr/microservices/common/policy/vyr2agent/metrics.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/ctserr/error.hpp"
#include "vyr/shared/etcdir/etcdir.hpp"
#include "vyr/shared/tlscipher/tls-config.hpp"

namespace vyr2agent {
namespace {

// The bounds of every call, from the environment (see Init).
struct Limits {
  // Each bound defaults to its package constant. allowed stays null unless limitsOf parses a
  // non-empty networks text.
  long maxInFlight = kMaxCallsInFlight;
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::size_t maxAnswer = kMaxAnswer;
  std::shared_ptr<const net::AllowList> allowed;
};

// The scheme, the client of every call and the bounds; replaced only by the set-up.
struct State {
  std::mutex mu;
  std::string prefix = "https://";
  std::shared_ptr<httpclient::Client> client;
  // Only Init writes limits. Calls read maxAnswer through current(), and the other bounds reach
  // the client through options().
  Limits limits;
};

State& state() {
  static lifetime::Immortal<State> s;  // request tasks may still call in while the process ends
  return *s;
}

// The fields one call needs, copied together so that they agree with each other.
struct Current {
  std::string prefix;
  std::shared_ptr<httpclient::Client> client;
  std::size_t maxAnswer = kMaxAnswer;
};

Current current() {
  State& s = state();
  // A snapshot under the lock: the caller then uses the prefix, client and answer limit without
  // holding mu, so a slow call never blocks set-up or other calls.
  std::lock_guard lock(s.mu);
  return {s.prefix, s.client, s.limits.maxAnswer};
}

void install(std::string prefix, std::shared_ptr<httpclient::Client> client) {
  State& s = state();
  std::shared_ptr<httpclient::Client> old;
  {
    // The prefix and client change under one lock, so current() never pairs one scheme with the
    // other client. The replaced client is moved into old and dropped only when the function
    // returns, after mu is released, so its destruction does not run under the lock.
    std::lock_guard lock(s.mu);
    s.prefix = std::move(prefix);
    old = std::exchange(s.client, std::move(client));
  }
}

httpclient::Options options() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Every client gets the same process-wide metrics, so counts carry on when Init installs a new
  // one. The timeout is a constant; the rest comes from the stored limits.
  return httpclient::Options{.name = "agent client",
                             .timeout = kClientTimeout,
                             .maxInFlight = s.limits.maxInFlight,
                             .connectTimeout = s.limits.connectTimeout,
                             .allowed = s.limits.allowed,
                             .metrics = ClientMetrics()};
}

// The bounds of the calls; a list of networks that does not parse is an error.
errors::error limitsOf(const Settings& settings, Limits& out) {
  // The counts and the timeout are taken as given. Only the networks text can fail, and an empty
  // text leaves allowed null.
  out.maxInFlight = settings.maxInFlight;
  out.maxAnswer = settings.maxAnswer;
  out.connectTimeout = settings.connectTimeout;
  if (!settings.networks.empty()) {
    auto [list, err] = net::AllowList::Parse(settings.networks);
    if (err) return errors::New("DASHBOARD_AGENT_NETWORKS: " + err->Error());
    out.allowed = std::make_shared<const net::AllowList>(std::move(list));
  }
  return nullptr;
}

using UrlPtr = std::unique_ptr<CURLU, ossl::Deleter<curl_url_cleanup>>;

struct Built {
  std::string url;
  errors::error err;
};

// The address of path on the agent at host. The host is what the agent registered, so it
// must stay a host with an optional port: a host that would bring a path, a query, a user or
// a fragment into the address (or change the path) is refused, not sent elsewhere.
Built buildURL(const std::string& prefix, std::string_view host, std::string_view path) {
  std::string url = prefix;
  url += host;
  if (host.find(':') == std::string_view::npos) {
    url += ':';
    url += kDefaultAgentPort;
  }
  url += path;
  // Parsing the assembled text with libcurl's URL API and reading its parts back shows whether the
  // host brought in anything besides a host and a port.
  UrlPtr u(curl_url());
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return {{}, gofmt::Errorf("parse %q: %s", url, curl_url_strerror(rc))};
  }
  auto part = [&](CURLUPart which, CURLUcode missing) -> std::pair<bool, std::string> {
    // curl_url_get sets text only when the part exists, and curl_free accepts null, so the string
    // is released either way.
    char* text = nullptr;
    CURLUcode rc = curl_url_get(u.get(), which, &text, 0);
    std::string value = text ? text : "";
    curl_free(text);
    return {rc == missing, value};
  };
  // For user, password, query and fragment, the wanted answer is libcurl's "no such part" code;
  // for the path, it is a path equal to the one given. Example: "a?x=1" yields a query and "u@a"
  // yields a user, and "a/b" puts "/b" and the port into the path, so the path read back differs;
  // all three are refused.
  const bool plain = part(CURLUPART_USER, CURLUE_NO_USER).first &&
                     part(CURLUPART_PASSWORD, CURLUE_NO_PASSWORD).first &&
                     part(CURLUPART_QUERY, CURLUE_NO_QUERY).first &&
                     part(CURLUPART_FRAGMENT, CURLUE_NO_FRAGMENT).first &&
                     part(CURLUPART_PATH, CURLUE_OK).second == path;
  if (!plain) {
    return {{},
            gofmt::Errorf("parse %q: the agent's host is not a host with an optional port", url)};
  }
  return {std::move(url), nullptr};
}

// Every certificate of the PEM text; blocks that are not certificates are skipped.
std::vector<ossl::X509Ptr> certificates(std::string_view pem) {
  std::vector<ossl::X509Ptr> out;
  ossl::BioPtr bio = ossl::MemBio(pem);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(c);
  // The loop ends when no further certificate is found, which leaves an error on OpenSSL's
  // per-thread queue. Clearing it keeps that expected end from being taken as the cause of a later
  // OpenSSL failure on this thread.
  ERR_clear_error();
  return out;
}

}  // namespace

Settings SettingsFromEnv(std::vector<std::string>& warnings) {
  Settings out;
  // Only the exact texts "true" and "TRUE" switch to plain HTTP; "True", "1" or anything else
  // keeps HTTPS.
  out.noHTTPS = os::Getenv("VYR_NOHTTPS") == "true" || os::Getenv("VYR_NOHTTPS") == "TRUE";
  out.maxInFlight = os::CountEnv("DASHBOARD_AGENT_CALLS", kMaxCallsInFlight, 1 << 20, warnings);
  out.maxAnswer = static_cast<std::size_t>(os::CountEnv(
      "DASHBOARD_AGENT_ANSWER_MAX", static_cast<std::int64_t>(kMaxAnswer), 1 << 30, warnings));
  if (const auto text = os::NonEmptyEnv("DASHBOARD_AGENT_CONNECT_TIMEOUT")) {
    // The duration is rounded up to whole milliseconds, so "0.5ms" becomes 1ms and a positive
    // value never becomes 0. Zero, negative or unparseable text only adds a warning, and
    // connectTimeout keeps the value Settings starts with.
    const auto d = context::ParseDuration(*text);
    if (d && d->count() > 0) {
      out.connectTimeout = std::chrono::ceil<std::chrono::milliseconds>(*d);
    } else {
      warnings.push_back("DASHBOARD_AGENT_CONNECT_TIMEOUT=" + errors::Clip(*text, 64) +
                         " is not a positive duration: using " +
                         context::DurationString(kConnectTimeout));
    }
  }
  // Kept as raw text; limitsOf parses it at Init, where a list that does not parse is fatal.
  out.networks = os::Getenv("DASHBOARD_AGENT_NETWORKS");
  return out;
}

void Init() {
  std::vector<std::string> warnings;
  const Settings settings = SettingsFromEnv(warnings);
  // The warnings are logged before Init(settings), so they appear even when that call ends the
  // process.
  for (const std::string& w : warnings) clog::Warn(w);
  Init(settings);
}

void Init(const Settings& settings) {
  // The limits are stored before any client is built, because options() reads them from the state;
  // the other order would build the client with the previous limits.
  Limits limits;
  if (errors::error err = limitsOf(settings, limits)) {
    clog::LogFields{.module = "POLICY", .action = "INIT", .err = err}.Error(err);
    clog::Fatal("Failed to initialize HTTPs client.");
  }
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.limits = std::move(limits);
  }
  if (settings.noHTTPS) {
    clog::Warn("All communications switched from secure(https) to insecure(http)");
    install("http://", std::make_shared<httpclient::Client>(std::nullopt, options()));
    return;
  }
  if (errors::error err = InitClient()) {
    clog::LogFields{.module = "POLICY", .action = "INIT", .err = err}.Debug(err);
    clog::Fatal("Failed to initialize HTTPs client.");
  }
}

errors::error InitClient() {
  // A failure to read the CA file or to load the key pair returns before install, so the prefix
  // and client already in place stay.
  os::FileResult ca = os::ReadFile(std::string(etcdir::kCAFile));
  if (ca.err) return ca.err;
  ossl::KeyPair pair = ossl::LoadKeyPair(std::string(etcdir::kCertFile), std::string(etcdir::kKeyFile));
  if (pair.err) return pair.err;
  // The TLS version bounds come from the "server" TLS configuration.
  const tlscipher::TLSConfig versions = tlscipher::readTLSConfig("server");
  httpclient::TLSSettings tls{.roots = certificates(ca.data),
                              .chain = std::move(pair.certs),
                              .key = std::move(pair.key),
                              .minVersion = versions.minVersion,
                              .maxVersion = versions.maxVersion};
  install("https://", std::make_shared<httpclient::Client>(std::move(tls), options()));
  return nullptr;
}

// Applies the same scheme and default-port rule as buildURL, but the host is not checked and no
// path is added.
std::string GetAgentURI(std::string_view host) {
  std::string uri = current().prefix;
  uri += host;
  if (host.find(':') == std::string_view::npos) {
    uri += ':';
    uri += kDefaultAgentPort;
  }
  return uri;
}

httpclient::ClientStats Stats() {
  Current c = current();
  // Before Init installs a client, the stats are all zero.
  return c.client ? c.client->Stats() : httpclient::ClientStats{};
}

namespace {

RunHealthResult healthFailure(std::string_view action, ctserr::ErrorCodeT code,
                              const std::string& msg, errors::error underlying) {
  // Logs at Error level and returns an empty result with a ctserr error of the given code that
  // wraps underlying.
  clog::LogFields{.module = "POLICY", .action = action, .err = underlying}.Error(msg);
  return {{}, ctserr::New(code, msg, std::move(underlying))};
}

// The health check's request, or the failure that keeps it from being sent.
struct HealthCall {
  std::shared_ptr<httpclient::Client> client{};
  httpclient::Request request{};
  std::optional<RunHealthResult> failed{};
};

HealthCall prepareHealth(const context::Ctx& ctx, std::string_view host, std::uint32_t runID) {
  const RunHealthReq req{runID};
  auto [body, err] = json::Marshal(req);
  if (err) {
    return {.failed =
                healthFailure("EXECUTE", ctserr::ErrInputError,
                              gofmt::Sprintf("Error marshalling(JSON) run health: %v", req), err)};
  }
  // One snapshot gives both the prefix and the client, so the URL's scheme matches the client that
  // sends it. A null client, before Init, fails like a bad host: as a contacting failure.
  Current c = current();
  Built built = buildURL(c.prefix, host, kHealthPath);
  if (!built.err && !c.client) built.err = errors::New("the agent client is not set up");
  if (built.err) {
    return {.failed = healthFailure(
                "EXECUTE", ctserr::ErrContactingAgentFailed,
                gofmt::Sprintf("Error generating run health request for Agent: %s", host),
                built.err)};
  }
  // maxBody is the answer limit from the same snapshot, and the caller's ctx goes with the
  // request.
  return {.client = std::move(c.client),
          .request = httpclient::Request{.url = std::move(built.url),
                                         .body = std::move(body),
                                         .ctx = ctx,
                                         .maxBody = c.maxAnswer,
                                         .readBodyOnlyOn = 200}};
}

RunHealthResult healthAnswer(std::string_view host, std::string_view agentID,
                             httpclient::Response r) {
  // The checks run in this order. An error with no head means the request got no answer. Next, any
  // status but 200 fails by its code before a read error is looked at, so a 503 whose body failed
  // to read is still reported as 503. Only a 200 is then checked for a read error and decoded.
  if (r.err && !r.reading) {
    return healthFailure("DELETE", ctserr::ErrContactingAgentFailed,
                         gofmt::Sprintf("Error sending run health request to Agent: %s", agentID),
                         r.err);
  }
  if (r.status != 200) {
    return healthFailure(
        "DELETE", ctserr::ErrContactingAgentFailed,
        gofmt::Sprintf("Error sending run health request to Agent: %s(%s): Error code %d", agentID,
                       host, r.status),
        nullptr);
  }
  if (r.err) {
    return healthFailure(
        "DELETE", ctserr::ErrAgentResponseError,
        gofmt::Sprintf("Error reading response for run health request from Agent: %s(%s)", agentID,
                       host),
        r.err);
  }
  RunHealthResp answer;
  // A body that does not decode is logged only at Debug level and is reported as an invalid
  // format.
  if (errors::error decodeErr = json::Unmarshal(r.body, answer)) {
    const std::string msg = gofmt::Sprintf(
        "Error unmarshalling(JSON) response for run health request from Agent: %s", host);
    clog::LogFields{.module = "POLICY", .action = "EXECUTE", .err = decodeErr}.Debug(msg);
    return {{}, ctserr::New(ctserr::ErrAgentResponseInvalidFormat, msg, decodeErr)};
  }
  // Only Health and ServiceHealth are taken from the answer; AgentID is the caller's.
  model::RunHealthResp out;
  out.AgentID = std::string(agentID);
  out.Health = std::move(answer.Health);
  out.ServiceHealth = std::move(answer.ServiceHealth);
  return {std::move(out), nullptr};
}

}  // namespace

RunHealthResult RunHealth(const context::Ctx& ctx, std::string_view host, std::string_view agentID,
                          std::uint32_t runID) {
  HealthCall call = prepareHealth(ctx, host, runID);
  if (call.failed) return std::move(*call.failed);
  // call.client holds its own shared_ptr, so an Init that installs another client meanwhile does
  // not end this call's client under it.
  return healthAnswer(host, agentID, call.client->Do(std::move(call.request)));
}

void StartRunHealth(const context::Ctx& ctx, std::string_view host, std::string_view agentID,
                    std::uint32_t runID, std::function<void(RunHealthResult)> done) {
  HealthCall call = prepareHealth(ctx, host, runID);
  if (call.failed) {
    // When preparation fails, done runs at once on the caller's thread, before StartRunHealth
    // returns.
    done(std::move(*call.failed));
    return;
  }
  // host and agentID are string_views the caller need not keep alive, so the callback captures its
  // own copies.
  call.client->Start(
      std::move(call.request),
      [host = std::string(host), agentID = std::string(agentID), done = std::move(done)](
          httpclient::Response r) { done(healthAnswer(host, agentID, std::move(r))); });
}

namespace {

// The configuration update's request, or the failure that keeps it from being sent.
struct ConfigCall {
  std::shared_ptr<httpclient::Client> client{};
  httpclient::Request request{};
  errors::error failed{};
};

// Module and action fields shared by every configuration log line.
const clog::LogFields kConfigLog{.module = "CONFIG", .action = "MODIFY"};

ConfigCall prepareConfig(std::string_view host, const czk::AgtVyrInfo& config) {
  kConfigLog.Debugf("Updating configuration to: %s config: %v", host, config);
  auto [body, err] = json::Marshal(config);
  if (err) {
    kConfigLog.Debugf(
        "Error encoding new agent configuration request to json format, agent uri: %s, config "
        "%v error = %v",
        host, config, err);
    // A marshalling failure is returned as it is, without the ctserr code that the failures below
    // carry.
    return {.failed = err};
  }
  Current c = current();
  Built built = buildURL(c.prefix, host, kConfigPath);
  if (!built.err && !c.client) built.err = errors::New("the agent client is not set up");
  if (built.err) {
    kConfigLog.Errorf("Updating configuration to: %s failed config: %v", host, config);
    return {.failed = ctserr::New(
                ctserr::ErrContactingAgentFailed,
                gofmt::Sprintf("Error while preparing to updating new agent configuration to: %s",
                               host),
                built.err)};
  }
  // The body is the encoded config, and the answer limit comes from the same snapshot as the
  // client. Unlike the health request, no ctx is given.
  return {.client = std::move(c.client),
          .request = httpclient::Request{
              .url = std::move(built.url), .body = std::move(body), .maxBody = c.maxAnswer}};
}

errors::error configAnswer(std::string_view host, const czk::AgtVyrInfo& config,
                           httpclient::Response r) {
  // An error with no head is a contacting failure; a head whose body could not be read is a
  // response error.
  if (r.err && !r.reading) {
    kConfigLog.Errorf("Updating configuration to: %s failed config: %v", host, config);
    return ctserr::New(ctserr::ErrContactingAgentFailed,
                       gofmt::Sprintf("Error while updating new agent configuration to: %s", host),
                       r.err);
  }
  if (r.err) {
    const std::string msg =
        gofmt::Sprintf("Error updating configuration Agent: %s with error %s", host, r.err);
    kConfigLog.Error(msg);
    return ctserr::New(ctserr::ErrAgentResponseError, msg, r.err);
  }
  // Only statuses 300 to 599 fail, carrying the status and the answer's body; any other status,
  // such as 200 or 204, counts as success. Example: a 404 with body "no such run" becomes a peer
  // service error with 404 and that text.
  if (r.status >= 300 && r.status < 600) {
    kConfigLog.Errorf("Agent failed to update the agent configuration to: %s", host);
    return ctserr::NewPeerServiceError(r.status, std::move(r.body));
  }
  return nullptr;
}

}  // namespace

errors::error SetAgentConfig(std::string_view host, const czk::AgtVyrInfo& config) {
  ConfigCall call = prepareConfig(host, config);
  if (call.failed) return call.failed;
  return configAnswer(host, config, call.client->Do(std::move(call.request)));
}

void StartSetAgentConfig(std::string_view host, const czk::AgtVyrInfo& config,
                         std::function<void()> connected, std::function<void(errors::error)> done) {
  ConfigCall call = prepareConfig(host, config);
  if (call.failed) {
    done(std::move(call.failed));
    return;
  }
  // connected is set only in this callback form; SetAgentConfig sends the request without one.
  call.request.connected = std::move(connected);
  // config is captured by value, which copies the AgtVyrInfo, since the caller's reference need
  // not outlive the call.
  call.client->Start(std::move(call.request), [host = std::string(host), config,
                                               done = std::move(done)](httpclient::Response r) {
    done(configAnswer(host, config, std::move(r)));
  });
}

}  // namespace vyr2agent
