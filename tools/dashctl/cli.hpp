#pragma once
// Flags, failures and file output shared by the subcommands of dashctl.

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/os.hpp"

namespace dashctl {

// Exit statuses.
inline constexpr int kOK = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// What ends a subcommand: the status and one line for stderr.
struct Failure {
  int status = kFailed;
  std::string message;
};
inline Failure UsageError(std::string message) {
  return {kUsage, std::move(message)};
}
inline Failure Failed(std::string message) {
  return {kFailed, std::move(message)};
}

struct FlagSpec {
  std::string_view name;  // without the leading "--"
  bool takesValue = true;
  bool repeatable = false;
};

// "--name value", "--name=value" and "--flag" forms. A value is taken as it stands, even when
// it starts with "-" (so "--exp -60" works).
class Flags {
 public:
  // nullopt on success; a usage message otherwise. --help and -h set Help().
  [[nodiscard]] std::optional<Failure> Parse(std::span<char* const> args,
                                             std::span<const FlagSpec> specs);

  bool Help() const { return help_; }
  bool Has(std::string_view name) const { return values_.contains(std::string(name)); }
  // The (last) value of name; empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> All(std::string_view name) const;

 private:
  bool help_ = false;
  std::map<std::string, std::vector<std::string>> values_;
};

// A usage failure unless exactly one (or, with optional, at most one) of names is given.
[[nodiscard]] std::optional<Failure> OneOf(const Flags& flags,
                                           std::initializer_list<std::string_view> names,
                                           bool optional = false);
// A usage failure when name is missing.
[[nodiscard]] std::optional<Failure> Require(const Flags& flags, std::string_view name);

struct ReadResult {
  std::string data;
  std::optional<Failure> failure;
};
// The whole file ("-" is standard input).
[[nodiscard]] ReadResult ReadAll(const std::string& path);

// Writes data to the file at path through a temporary file and a rename, so a reader never
// sees half a file; mode is applied to the new file whatever the umask.
[[nodiscard]] std::optional<Failure> WriteFile(const std::string& path, std::string_view data,
                                               unsigned mode);
// Writes data to path, or to standard output when path is empty.
[[nodiscard]] std::optional<Failure> WriteOutput(const std::string& path, std::string_view data);

// Parses args against specs and runs body, or prints help on --help. A failure is reported
// as one line "dashctl <command>: <message>" on stderr (plus a pointer to --help for usage
// errors); the result is the exit status.
int RunCommand(const char* command, std::span<char* const> args, std::span<const FlagSpec> specs,
               const char* help, std::optional<Failure> (*body)(const Flags&));

}  // namespace dashctl
