/*
 * Keeps one process-wide Settings behind a mutex. Configure replaces it and CurrentSettings
 * returns a copy. Until Configure runs, each CurrentSettings call reads UUID, DB_URI, DB_USER and
 * DB_PASS from the environment again.
 */
#include "vyr/microservices/common/crypt/settings.hpp"

#include <mutex>
#include <utility>

#include "platform/lifetime/immortal.hpp"
#include "platform/os/os.hpp"

namespace vcrypt {
namespace {

struct Held {
  std::mutex mu;
  std::optional<Settings> settings;
};

Held& held() {
  static lifetime::Immortal<Held> h;  // request tasks may read it while the process ends
  return *h;
}

}  // namespace

Settings SettingsFromEnv() {
  return {.uuid = os::Getenv("UUID"),
          .dbURI = os::Getenv("DB_URI"),
          .dbUser = os::Getenv("DB_USER"),
          .dbPassword = os::Getenv("DB_PASS")};
}

void Configure(Settings settings) {
  Held& h = held();
  std::lock_guard lock(h.mu);
  h.settings = std::move(settings);
}

Settings CurrentSettings() {
  {
    Held& h = held();
    std::lock_guard lock(h.mu);
    // The copy is made under the lock; the environment is read only after the lock is released.
    if (h.settings) return *h.settings;
  }
  return SettingsFromEnv();
}

}  // namespace vcrypt
