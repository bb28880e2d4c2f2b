/*
 * Resolves the configuration directory and the TLS file paths. A mutex-guarded state that is never
 * destroyed holds the directory that Set gives, and until Set is called Dir reads VYR_ETC_DIR on
 * every call.
 */
#include "vyr/shared/etcdir/etcdir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/lifetime/immortal.hpp"
#include "platform/os/os.hpp"

namespace etcdir {
namespace {

struct State {
  std::mutex mu;
  std::optional<std::string> dir;
};

State& state() {
  static lifetime::Immortal<State> s;
  return *s;
}

}  // namespace

std::string FromSetting(std::string_view value) {
  std::string dir = value.empty() ? std::string(kDefault) : std::string(value);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

void Set(std::string dir) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.dir = std::move(dir);
}

std::string Dir() {
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (s.dir) return *s.dir;
  }
  return FromSetting(os::Getenv("VYR_ETC_DIR"));
}

bool Exists(std::string_view path) {
  struct stat st {};
  // A stat failure other than ENOENT, such as EACCES, counts as existing.
  return ::stat(std::string(path).c_str(), &st) == 0 || errno != ENOENT;
}

std::string Find(std::string_view relative, const std::string& root) {
  std::string rel(relative);
  if (Exists(rel)) return rel;
  std::string absolute = root + "/" + rel;
  if (Exists(absolute)) return absolute;
  return rel;
}

}  // namespace etcdir
