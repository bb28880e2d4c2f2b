#pragma once
// What escapes a thread's own code (an allocation that failed, a library that threw) is caught
// at the top of the thread and reported in one line, as the HTTP server reports a handler's,
// instead of ending the process through std::terminate. The report goes to standard error
// until the program points it at its log (SetEscapeLog).
//
//   std::thread([] { errors::RunCatching("log-level watcher", [] { watch(); }); });

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace errors {

using EscapeLog = void (*)(std::string_view line);

namespace detail {
inline std::atomic<EscapeLog> escapeLog{nullptr};
}  // namespace detail

// Where the reports go from now on; null: standard error.
inline void SetEscapeLog(EscapeLog log) noexcept {
  detail::escapeLog.store(log, std::memory_order_release);
}

// Reports one line, "<where>: panic: <what>".
inline void ReportEscape(std::string_view where, std::string_view what) noexcept {
  try {
    const std::string line = std::string(where) + ": panic: " + std::string(what);
    if (EscapeLog log = detail::escapeLog.load(std::memory_order_acquire)) return log(line);
    std::fprintf(stderr, "%s\n", line.c_str());
  } catch (...) {
    std::fputs("panic: an exception escaped a thread\n", stderr);
  }
}

// Runs f; whatever it throws is reported under the name where. Returns whether f returned.
template <class F>
bool RunCatching(std::string_view where, F&& f) noexcept {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    ReportEscape(where, e.what());
  } catch (...) {
    ReportEscape(where, "unknown exception");
  }
  return false;
}

}  // namespace errors
