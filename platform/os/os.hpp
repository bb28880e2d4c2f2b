#pragma once
// The operating system as the rest of the tree sees it: errno texts, whole-file reads and
// environment look-ups, worded the way the daemon's messages have always been worded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace os {

// The C library's text for an errno value, first letter in lower case ("no such file or
// directory") unless the text opens with an acronym ("RFS specific error"): the wording
// that operators know from the suite's other daemons.
std::string ErrnoText(int err);

struct FileResult {
  std::string data;
  errors::error err;
};

// Secret contents (keys, sealed passwords) leave no copy behind in the read buffers, and
// nothing at all on a failure.
enum class Contents { Plain, Secret };

// The whole file; failures read "open PATH: TEXT" or "read PATH: TEXT".
[[nodiscard]] FileResult ReadFile(const std::string& path, Contents contents = Contents::Plain);

// Everything left on an open descriptor, which stays open; name stands for it in failures.
[[nodiscard]] FileResult ReadAll(int fd, std::string_view name, Contents contents);

// The variable's value, empty when it is unset.
std::string Getenv(const char* name);

// The variable's value, nullopt when it is unset or empty.
std::optional<std::string> NonEmptyEnv(const char* name);

// A setting that counts something (a limit, a size): the variable's whole number from 1 to
// max, or fallback when it is unset or empty. Any other value gives fallback too, with the
// text in `invalid` for the caller's warning.
struct CountSetting {
  std::int64_t value = 0;
  std::optional<std::string> invalid;
};
CountSetting CountEnv(const char* name, std::int64_t fallback, std::int64_t max);

// The same, with the warning for a value that is no such number appended to warnings:
// "NAME=VALUE is not a whole number from 1 to MAX: using FALLBACK" (VALUE clipped to 64 bytes).
std::int64_t CountEnv(const char* name, std::int64_t fallback, std::int64_t max,
                      std::vector<std::string>& warnings);

// Overwrites s so that the optimiser cannot drop the stores, then empties it.
void Wipe(std::string& s) noexcept;

}  // namespace os
