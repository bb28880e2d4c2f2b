/*
 * Wraps errno texts, descriptor and file reads, and environment look-ups, returning failures as
 * errors::error texts built with ErrnoText. ReadFile opens the path and hands the descriptor to
 * ReadAll, which reads 8 KiB at a time until end of file. For secret contents, ReadAll grows the
 * string itself, so each outgrown block is wiped before it is released. The first CountEnv
 * overload parses and keeps any bad text; the second turns that text into a warning line.
 */
#include "platform/os/os.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/errors/clip.hpp"

namespace os {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // True only for an index inside the text that holds a capital letter.
  const auto upper = [&](std::size_t i) {
    return i < text.size() && text[i] >= 'A' && text[i] <= 'Z';
  };
  // "No such file" becomes "no such file"; "RFS specific error" stays, since its second letter is
  // upper case too.
  if (upper(0) && !upper(1)) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

void Wipe(std::string& s) noexcept {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

FileResult ReadAll(int fd, std::string_view name, Contents contents) {
  const bool secret = contents == Contents::Secret;
  FileResult out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // A secret must not leave copies behind in the blocks a growing string frees.
      if (secret && out.data.size() + static_cast<std::size_t>(n) > out.data.capacity()) {
        std::string bigger;
        bigger.reserve(2 * (out.data.size() + static_cast<std::size_t>(n)));
        bigger = out.data;
        Wipe(out.data);
        out.data = std::move(bigger);
      }
      out.data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A zero return is end of file.
    if (n == 0) break;
    // An interrupted read is retried; any other error drops the partial data.
    if (errno == EINTR) continue;
    // errno is saved first, since Wipe and the string operations below may change it.
    const int err = errno;
    if (secret) Wipe(out.data);
    out.data.clear();
    out.err = errors::New("read " + std::string(name) + ": " + ErrnoText(err));
    break;
  }
  // The stack buffer last held bytes of the secret.
  if (secret) explicit_bzero(buf, sizeof buf);
  return out;
}

FileResult ReadFile(const std::string& path, Contents contents) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errors::New("open " + path + ": " + ErrnoText(errno))};
  FileResult out = ReadAll(fd, path, contents);
  ::close(fd);
  return out;
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::optional<std::string> NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

CountSetting CountEnv(const char* name, std::int64_t fallback, std::int64_t max) {
  const std::optional<std::string> text = NonEmptyEnv(name);
  if (!text) return {fallback, std::nullopt};
  std::int64_t n = 0;
  const char* end = text->data() + text->size();
  const auto [stop, ec] = std::from_chars(text->data(), end, n, 10);
  // Refuses trailing text, a sign, values out of int64 range, below 1 or above max; for "0" it
  // returns fallback with "0" as the invalid text.
  if (ec != std::errc() || stop != end || n < 1 || n > max) return {fallback, text};
  return {n, std::nullopt};
}

std::int64_t CountEnv(const char* name, std::int64_t fallback, std::int64_t max,
                      std::vector<std::string>& warnings) {
  const CountSetting setting = CountEnv(name, fallback, max);
  if (setting.invalid) {
    warnings.push_back(std::string(name) + "=" + errors::Clip(*setting.invalid, 64) +
                       " is not a whole number from 1 to " + std::to_string(max) + ": using " +
                       std::to_string(fallback));
  }
  return setting.value;
}

}  // namespace os
