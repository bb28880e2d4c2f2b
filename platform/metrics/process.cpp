// The standard process_* families, read from /proc at each scrape.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/metrics/metrics.hpp"
#include "platform/os/os.hpp"

namespace metrics {
namespace {

// The fields of /proc/self/stat after the command name, which may itself hold spaces and
// parentheses: field 3 (state) is fields[0].
std::vector<std::string_view> statFields(std::string_view stat) {
  // The command name can hold ')', so the split starts after the last one: "1 (a) b) S 0" gives
  // fields starting at "S".
  std::vector<std::string_view> fields;
  const std::size_t close = stat.rfind(')');
  // Without ')' the list is empty and every field() then reads 0.
  if (close == std::string_view::npos) return fields;
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    const std::size_t start = stat.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    stat.remove_prefix(start);
    const std::size_t end = stat.find_first_of(" \n");
    fields.push_back(stat.substr(0, end));
    if (end == std::string_view::npos) break;
    stat.remove_prefix(end);
  }
  return fields;
}

double field(const std::vector<std::string_view>& fields, std::size_t number) {
  // Numbers follow /proc/[pid]/stat's one-based fields: field 14 (utime) is fields[11]. Out of
  // range gives 0.
  if (number < 3 || number - 3 >= fields.size()) return 0;
  // Copied because a string_view has no terminating null for strtod.
  return std::strtod(std::string(fields[number - 3]).c_str(), nullptr);
}

double openFDs() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // The fd this function opened for the directory is listed too; a failed opendir gives 0.
  return n - 1;  // the directory handle read here
}

// "Max open files  <soft>  <hard>  files" in /proc/self/limits.
double maxFDs() {
  const os::FileResult limits = os::ReadFile("/proc/self/limits");
  if (limits.err) return 0;
  const std::string_view text = limits.data;
  const std::size_t at = text.find("Max open files");
  if (at == std::string_view::npos) return 0;
  // 14 is the length of "Max open files"; strtod skips the spaces and reads the soft limit, and a
  // word such as "unlimited" gives 0.
  return std::strtod(std::string(text.substr(at + 14, 40)).c_str(), nullptr);
}

// Seconds since the epoch at boot ("btime" in /proc/stat).
double bootTime() {
  const os::FileResult stat = os::ReadFile("/proc/stat");
  if (stat.err) return 0;
  const std::size_t at = stat.data.find("\nbtime ");
  // 7 is the length of "\nbtime ".
  return at == std::string::npos ? 0 : std::strtod(stat.data.c_str() + at + 7, nullptr);
}

void collect(Writer& w) {
  const os::FileResult stat = os::ReadFile("/proc/self/stat");
  const std::vector<std::string_view> f =
      stat.err ? std::vector<std::string_view>{} : statFields(stat.data);
  // Computed at the first scrape and kept; the boot time is taken to stay fixed for the process's
  // life.
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  static const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  static const double boot = bootTime();
  const auto one = [&w](std::string_view name, std::string_view help, std::string_view type,
                        double value) {
    w.Family(name, help, type);
    w.Sample(name, {}, value);
  };
  one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
      (field(f, 14) + field(f, 15)) / ticks);
  one("process_open_fds", "Number of open file descriptors.", "gauge", openFDs());
  one("process_max_fds", "Maximum number of open file descriptors.", "gauge", maxFDs());
  one("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", field(f, 23));
  // The resident size is counted in pages.
  one("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
      field(f, 24) * page);
  one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      "gauge", boot + field(f, 22) / ticks);
  one("process_threads", "Number of OS threads in the process.", "gauge", field(f, 20));
}

}  // namespace

void AddProcessCollector(Registry& registry) {
  // The fixed key makes a second call replace this collector instead of writing the families
  // twice.
  registry.SetCollector("process", collect);
}

}  // namespace metrics
