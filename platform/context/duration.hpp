#pragma once
// Durations and times as text: "1h2m3.5s" durations, printed and parsed, and
// "2026-12-16 08:30:00 +0000 UTC" times. Request time-outs arrive as durations and log lines
// print both, in the forms of Go's time package that the suite's other daemons print.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace context {

// "1h2m3.5s", "1.5ms", "0s", "-1µs" (micro sign U+00B5).
std::string DurationString(std::chrono::nanoseconds d);

// A signed sequence of decimal numbers, each with an optional fraction and a unit (ns, us,
// µs, μs, ms, s, m, h): "300ms", "-1.5h", "2h45m". "0" needs no unit. nullopt when the text
// does not parse or overflows.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// "2026-12-16 08:30:00.123456789 +0000 UTC" in the local time zone, followed by
// " m=+60.000000001" when a monotonic reading (time since process start) is given.
std::string TimeString(std::chrono::system_clock::time_point t,
                       std::optional<std::chrono::nanoseconds> monotonic = std::nullopt);

// The monotonic reading of a steady clock time, as TimeString prints it.
std::chrono::nanoseconds SinceProcessStart(std::chrono::steady_clock::time_point t);

}  // namespace context
