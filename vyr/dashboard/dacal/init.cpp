#include "vyr/dashboard/dacal/init.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "vyr/shared/clog/clog.hpp"

namespace dacal {
namespace {

constexpr std::string_view kPoolName = "Dashboard Brokers";

// An optional sign and decimal digits, nothing else, within int64; anything else is nullopt
// (Go's strconv.Atoi).
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool plus = false;
  if (!s.empty() && s.front() == '+') {
    plus = true;
    s.remove_prefix(1);
  }
  // from_chars takes a '-' but no '+'; after a '+' a sign is one too many.
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::int64_t WorkersFromSetting(std::string_view text) {
  return parseInt(text).value_or(kDefaultWorkers);
}

std::shared_ptr<CAL> NewCAL(const Settings& settings) {
  const std::int64_t workers = settings.workers;
  auto cal = std::make_shared<CAL>();
  cal->DashboardBrokers = std::make_shared<pool::WorkerPool>(workers);
  cal->DashboardBrokers->Do(kPoolName);
  clog::LogFields{.module = "MCAL", .action = "INIT"}.Debugf(
      "Dashboard Pool Inited with workers=%v\n", workers);
  return cal;
}

void CAL::Stop() {
  DashboardBrokers->Stop();
  clog::LogFields{.module = "MCAL", .action = "STOP"}.Debug("Dashboard Brokers Pool stopped");
}

}  // namespace dacal
