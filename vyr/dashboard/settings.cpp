/*
 * Reads every setting of the daemon from the environment in one pass and returns them as a
 * Settings. The two passwords are taken first; then each package's section is filled. Only a
 * failed password read makes ReadSettings fail. Any other setting that cannot be used adds a line
 * to warnings and keeps its default, and main logs those lines later.
 */
#include "vyr/dashboard/settings.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/errors/clip.hpp"
#include "platform/os/os.hpp"
#include "platform/os/secret.hpp"
#include "platform/text/ascii.hpp"
#include "vyr/shared/etcdir/etcdir.hpp"

namespace dashboard {
namespace {

// Handler threads run under the batch scheduling policy unless DASHBOARD_SCHED says "normal"
// (see exec::SetBatchScheduling): on a busy host they then wait for the CPU instead of
// preempting the database.
void readScheduling(Settings& s) {
  // EqualFold ignores case. "NORMAL" selects the normal policy and "Batch" selects batch without a
  // warning. "fifo" adds a warning and uses batch, while an unset variable uses batch without a
  // warning.
  const std::string value = os::Getenv("DASHBOARD_SCHED");
  s.batchScheduling = !text::EqualFold(value, "normal");
  if (!value.empty() && s.batchScheduling && !text::EqualFold(value, "batch")) {
    s.warnings.push_back("DASHBOARD_SCHED=" + value + " is neither batch nor normal: using batch");
  }
}

void readForceStop(Settings& s) {
  // This follows the same scheme as DASHBOARD_SCHED: "ON" turns the force stop on, an unset
  // variable leaves it off, and any other value adds a warning and leaves it off.
  const std::string value = os::Getenv("DASHBOARD_FORCE_STOP");
  s.forceStop = text::EqualFold(value, "on");
  if (!value.empty() && !s.forceStop && !text::EqualFold(value, "off")) {
    s.warnings.push_back("DASHBOARD_FORCE_STOP=" + value + " is neither on nor off: using off");
  }
}

void readStatementTimeout(Settings& s) {
  const std::string text = os::Getenv("DASHBOARD_DB_TIMEOUT");
  // An unset variable keeps the database default without a warning.
  if (text.empty()) return;
  if (const auto timeout = db::ParseStatementTimeout(text)) {
    s.db.statementTimeout = *timeout;
    return;
  }
  // The warning quotes at most 64 characters of the value and names the timeout that stays in
  // force.
  s.warnings.push_back("DASHBOARD_DB_TIMEOUT=" + errors::Clip(text, 64) +
                       " is not a duration: statements time out after " +
                       std::to_string(s.db.statementTimeout.count()) + "s");
}

void readRest(Settings& s) {
  darest::Settings& r = s.rest;
  r.addr = os::NonEmptyEnv("DASHBOARD_ADDR").value_or(r.addr);
  // Getenv gives an empty string when the variable is unset, and an empty address means no metrics
  // listener.
  r.metricsAddr = os::Getenv("DASHBOARD_METRICS_ADDR");
  // This is 2^40, the upper bound passed to CountEnv for each of the three counts.
  constexpr std::int64_t kMax = std::int64_t{1} << 40;
  darest::ListenerLimits& l = r.limits;
  for (auto [name, field] :
       {std::pair{"DASHBOARD_MAX_CONNS", &darest::ListenerLimits::maxConns},
        std::pair{"DASHBOARD_MAX_CONNS_PER_PEER", &darest::ListenerLimits::maxConnsPerPeer},
        std::pair{"DASHBOARD_UNCHECKED_BODY_BYTES", &darest::ListenerLimits::uncheckedBodyBytes}}) {
    // Each field's current value is passed to CountEnv as its fallback, so these limits keep the
    // defaults of darest::Settings unless a variable overrides them.
    l.*field = static_cast<std::size_t>(
        os::CountEnv(name, static_cast<std::int64_t>(l.*field), kMax, s.warnings));
  }
  // NonEmptyEnv treats an empty variable the same as an unset one. For DASHBOARD_ADDR, value_or
  // therefore keeps r.addr when the variable is empty.
  r.tlsCert = os::NonEmptyEnv("DASHBOARD_TLS_CERT");
  r.tlsKey = os::NonEmptyEnv("DASHBOARD_TLS_KEY");
  r.tlsClientCA = os::NonEmptyEnv("DASHBOARD_TLS_CLIENT_CA");
}

}  // namespace

ReadResult ReadSettings() {
  ReadResult out;
  Settings& s = out.settings;
  // The passwords first: once taken, the variables are gone, and no other read sees them.
  os::SecretSetting zkPassword = os::TakeSecretSetting("ZK_DIGEST_PASSWORD");
  // On failure the settings come back default-constructed, and no other setting has been read.
  if (zkPassword.err) return {{}, zkPassword.err};
  os::SecretSetting dbPassword = os::TakeSecretSetting("DB_PASS");
  if (dbPassword.err) return {{}, dbPassword.err};
  s.zk = czk::SettingsFromEnv();
  // The password is assigned after SettingsFromEnv, whose read no longer finds the variable, so
  // the value taken above is the one that ends up in the settings.
  s.zk.password = std::move(zkPassword.value);
  s.crypt = vcrypt::SettingsFromEnv();
  s.crypt.dbPassword = std::move(dbPassword.value);
  s.etcDir = etcdir::FromSetting(os::Getenv("VYR_ETC_DIR"));

  // In the order of their warnings.
  readScheduling(s);
  readForceStop(s);
  s.agents = vyr2agent::SettingsFromEnv(s.warnings);
  // The value is bounded by 1 << 16 (65536) and falls back to kMaxListings (8).
  s.listener.listings = static_cast<int>(
      os::CountEnv("DASHBOARD_LISTINGS", listener::kMaxListings, 1 << 16, s.warnings));
  readStatementTimeout(s);
  s.cal.workers = dacal::WorkersFromSetting(os::Getenv("DASHBOARD_THREADS"));
  readRest(s);
  return out;
}

}  // namespace dashboard
