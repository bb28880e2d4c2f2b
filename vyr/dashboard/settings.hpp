#pragma once
// The daemon's settings: every environment variable it reads, read once by main before any
// thread starts and handed to each package (its Init, Configure or constructor). Packages do
// not read the environment themselves; the shared ones keep a SettingsFromEnv for the tools.

#include <string>
#include <vector>

#include "platform/errors/errors.hpp"
#include "vyr/dashboard/api/darest/start.hpp"
#include "vyr/dashboard/dacal/init.hpp"
#include "vyr/dashboard/db/utils.hpp"
#include "vyr/dashboard/listener/mgmthandler.hpp"
#include "vyr/microservices/common/crypt/settings.hpp"
#include "vyr/microservices/common/policy/vyr2agent/vyr2agent.hpp"
#include "vyr/shared/czk/czk.hpp"

namespace dashboard {

struct Settings {
  // Handler threads under the batch scheduling policy (DASHBOARD_SCHED "batch", the default)
  // or the normal one ("normal"); either word in any case.
  bool batchScheduling = true;
  // DASHBOARD_FORCE_STOP "on": a second stop signal ends a graceful stop at once; "off" (the
  // default) lets it finish.
  bool forceStop = false;
  std::string etcDir;  // VYR_ETC_DIR, by etcdir's rule

  czk::Settings zk;
  vcrypt::Settings crypt;
  vyr2agent::Settings agents;
  listener::Settings listener;
  db::Settings db;
  dacal::Settings cal;
  darest::Settings rest;

  // One text per value that was set but cannot be used (its default applies), in the order
  // the daemon has always logged them: main writes each once as a warning line as soon as
  // the log can be written.
  std::vector<std::string> warnings;
};

struct ReadResult {
  Settings settings;
  errors::error err;  // a password given more than one way, or whose file cannot be read
};

// Reads every setting. The passwords are taken out of the environment (os::TakeSecretSetting),
// which is not thread-safe: call it in main before any thread starts.
[[nodiscard]] ReadResult ReadSettings();

}  // namespace dashboard
