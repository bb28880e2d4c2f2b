#pragma once
// The application session: what every request handler holds. It owns the service's one
// worker pool, the "Dashboard Brokers".

#include <cstdint>
#include <memory>
#include <string_view>

#include "vyr/shared/pool/pool.hpp"

namespace dacal {

struct CAL {
  std::shared_ptr<pool::WorkerPool> DashboardBrokers;

  // Stops the pool, waiting for it.
  void Stop();
};

inline constexpr std::int64_t kDefaultWorkers = 5;

// The session's settings, as main reads them once: the number of pool workers.
struct Settings {
  std::int64_t workers = kDefaultWorkers;
};

// A DASHBOARD_THREADS value: a decimal integer (optional sign, digits only, within 64 bits);
// anything else, unset and empty included, gives kDefaultWorkers.
[[nodiscard]] std::int64_t WorkersFromSetting(std::string_view text);

// Builds the session and starts its pool of settings.workers workers.
std::shared_ptr<CAL> NewCAL(const Settings& settings = {});

}  // namespace dacal
