/*
 * Shared command-line plumbing for dashctl subcommands. Flags::Parse checks arguments against a
 * table of FlagSpecs, and Require and OneOf validate flag combinations. RunCommand ties parsing,
 * help, the command body and error reporting together, printing a Failure's message to stderr and
 * returning its status as the exit code. ReadAll takes input from a path or standard input, and
 * WriteFile replaces its target through a temporary file and a rename.
 */
#include "tools/dashctl/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>


namespace dashctl {

namespace {

// Builds text such as "create /out/x: " followed by the system text for the errno code.
std::string sysError(std::string_view what, const std::string& path, int code) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += os::ErrnoText(code);
  return text;
}

// A write may accept fewer bytes than asked, so the loop resends the rest. EINTR restarts the
// call, and any other error returns false with errno still set.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<Failure> Flags::Parse(std::span<char* const> args, std::span<const FlagSpec> specs) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help is only noted and parsing continues, so a later error still takes precedence over
    // --help in RunCommand.
    if (arg == "--help" || arg == "-h") {
      help_ = true;
      continue;
    }
    // Positional arguments, single-dash options and a bare "--" are all rejected.
    if (!arg.starts_with("--") || arg.size() == 2) {
      return UsageError("unexpected argument \"" + std::string(arg) + "\"");
    }
    arg.remove_prefix(2);
    std::optional<std::string_view> inlineValue;
    // Splits at the first =, so a value may itself contain =, and "--name=" gives an empty inline
    // value.
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const FlagSpec* known = nullptr;
    for (const FlagSpec& s : specs) {
      if (s.name == arg) known = &s;
    }
    const std::string name(arg);
    if (known == nullptr) return UsageError("unknown flag --" + name);
    // A flag that is not repeatable may appear only once. The entry is created below even for a
    // switch, which is what records that the switch was given.
    if (values_.contains(name) && !known->repeatable) {
      return UsageError("flag --" + name + " given more than once");
    }
    std::vector<std::string>& slot = values_[name];
    if (!known->takesValue) {
      if (inlineValue) return UsageError("flag --" + name + " takes no value");
      continue;
    }
    if (inlineValue) {
      slot.emplace_back(*inlineValue);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value even if it starts with --, so "--host --push" sets
      // host to "--push".
      slot.emplace_back(args[++i]);
    } else {
      return UsageError("flag --" + name + " needs a value");
    }
  }
  return std::nullopt;
}

std::string Flags::Get(std::string_view name) const {
  auto it = values_.find(std::string(name));
  // Returns the last value given, or an empty string for an absent flag or a switch.
  return it == values_.end() || it->second.empty() ? std::string() : it->second.back();
}

std::vector<std::string> Flags::All(std::string_view name) const {
  auto it = values_.find(std::string(name));
  return it == values_.end() ? std::vector<std::string>() : it->second;
}

// The message lists every name, for example "give only one of --health or --push". When optional
// is true, giving none is accepted.
std::optional<Failure> OneOf(const Flags& flags, std::initializer_list<std::string_view> names,
                             bool optional) {
  int given = 0;
  std::string list;
  for (std::string_view name : names) {
    given += flags.Has(name) ? 1 : 0;
    if (!list.empty()) list += " or ";
    list += "--";
    list += name;
  }
  if (given > 1) return UsageError("give only one of " + list);
  if (given == 0 && !optional) return UsageError("give one of " + list);
  return std::nullopt;
}

std::optional<Failure> Require(const Flags& flags, std::string_view name) {
  if (flags.Has(name)) return std::nullopt;
  return UsageError("missing --" + std::string(name));
}

ReadResult ReadAll(const std::string& path) {
  if (path == "-") {
    // "-" means standard input. Both sources are read as secret contents, and an os error becomes
    // a Failed result.
    os::FileResult in = os::ReadAll(STDIN_FILENO, "standard input", os::Contents::Secret);
    if (in.err) return {{}, Failed(in.err->Error())};
    return {std::move(in.data), std::nullopt};
  }
  os::FileResult file = os::ReadFile(path, os::Contents::Secret);
  if (file.err) return {{}, Failed(file.err->Error())};
  return {std::move(file.data), std::nullopt};
}

std::optional<Failure> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary file sits beside the target, so the rename stays within one directory and
  // readers see either the old file or the complete new one.
  std::string tmp = path + ".tmpXXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Failed(sysError("create", path, errno));
  // The steps stop at the first failure, and errno is saved before close can overwrite it.
  const bool ok =
      ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
  const int code = errno;
  if (::close(fd) != 0 || !ok) {
    ::unlink(tmp.c_str());
    // If a write step failed, its saved code is reported; otherwise close itself failed and its
    // own errno is used.
    return Failed(sysError("write", path, ok ? errno : code));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int renameCode = errno;
    ::unlink(tmp.c_str());
    return Failed(sysError("write", path, renameCode));
  }
  return std::nullopt;
}

std::optional<Failure> WriteOutput(const std::string& path, std::string_view data) {
  if (!path.empty()) return WriteFile(path, data, 0644);
  if (!writeAll(STDOUT_FILENO, data)) return Failed(sysError("write", "standard output", errno));
  return std::nullopt;
}

int RunCommand(const char* command, std::span<char* const> args, std::span<const FlagSpec> specs,
               const char* help, std::optional<Failure> (*body)(const Flags&)) {
  Flags flags;
  std::optional<Failure> f = flags.Parse(args, specs);
  if (!f && flags.Help()) {
    std::fputs(help, stdout);
    return kOK;
  }
  if (!f) f = body(flags);
  if (!f) return kOK;
  std::string line = "dashctl " + std::string(command) + ": " + f->message;
  if (f->status == kUsage) line += " (see 'dashctl " + std::string(command) + " --help')";
  line += '\n';
  std::fputs(line.c_str(), stderr);
  return f->status;
}


}  // namespace dashctl
