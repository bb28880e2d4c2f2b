#pragma once
// The application session: what every request handler holds. It owns the service's one
// worker pool, the "Dashboard Brokers".

#include <memory>

#include "vyr/shared/pool/pool.hpp"

namespace dacal {

struct CAL {
  std::shared_ptr<pool::WorkerPool> DashboardBrokers;

  // Stops the pool, waiting for it.
  void Stop();
};

// Builds the session and starts its pool. DASHBOARD_THREADS sets the number of workers when
// it holds a decimal integer (optional sign, digits only, within 64 bits); otherwise 5.
std::shared_ptr<CAL> NewCAL();

}  // namespace dacal
