/*
 * Takes a password setting from one of three sources: the variable itself, the file named by
 * NAME_FILE, or a file under CREDENTIALS_DIRECTORY. It refuses when more than one source is
 * present. The variable's bytes are zeroed inside environ before unsetenv removes it. A file is
 * read as secret contents and loses one trailing line ending. The detail functions back
 * DontDumpAllocator with page-rounded anonymous mappings marked MADV_DONTDUMP, zeroed before they
 * are unmapped.
 */
#include "platform/os/secret.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/os/os.hpp"

extern char** environ;

namespace os {
namespace {

// Overwrites the value of every NAME=value entry in place, the strings of the environment
// block the kernel shows as /proc/PID/environ included, then removes the variable.
void wipeVariable(const std::string& name) {
  // environ can be null when the environment is empty; every matching entry is zeroed, duplicates
  // included.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The '=' test at name's length keeps "PW" from matching "PWD=..."; the size check keeps that
    // index inside the entry.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      explicit_bzero(*e + name.size() + 1, entry.size() - name.size() - 1);
    }
  }
  unsetenv(name.c_str());
}

void dropFinalLineFeed(std::string& s) {
  // Drops "\n", then "\r", so one "\n" or "\r\n" ending goes, and a lone trailing "\r" goes too.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
}

std::size_t pageRounded(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 1 byte rounds to 4096 and 4097 to 8192.
  return (bytes + page - 1) / page * page;
}

}  // namespace

SecretSetting TakeSecretSetting(const std::string& name) {
  const std::string fileVar = name + "_FILE";
  const std::optional<std::string> direct = NonEmptyEnv(name.c_str());
  const std::optional<std::string> file = NonEmptyEnv(fileVar.c_str());
  std::optional<std::string> credential;
  if (auto dir = NonEmptyEnv("CREDENTIALS_DIRECTORY")) {
    const std::string path = *dir + "/" + name;
    // Only existence is checked, so an unreadable credential file fails later, at ReadFile.
    if (::access(path.c_str(), F_OK) == 0) credential = path;
  }
  // The variable is wiped before the conflict check, so even a refused setting leaves nothing in
  // the environment.
  if (direct) wipeVariable(name);

  std::string given;
  // Lists the sources given for the message, for example "PW, PW_FILE".
  for (const auto& [is, what] : {std::pair{direct.has_value(), name},
                                 std::pair{file.has_value(), fileVar},
                                 std::pair{credential.has_value(), "credential " + name}}) {
    if (!is) continue;
    given += given.empty() ? "" : ", ";
    given += what;
  }
  if ((direct ? 1 : 0) + (file ? 1 : 0) + (credential ? 1 : 0) > 1) {
    return {std::nullopt, errors::New(name + " is given more than one way (" + given +
                                      "): give it one way only")};
  }
  if (direct) return {direct, nullptr};
  const std::optional<std::string>& path = file ? file : credential;
  // Given no way at all: no value and no error.
  if (!path) return {};
  FileResult read = ReadFile(*path, Contents::Secret);
  // The read failure is prefixed with the source it came from.
  if (read.err) return {std::nullopt, errors::New((file ? fileVar : "credential " + name) + ": " +
                                                  read.err->Error())};
  dropFinalLineFeed(read.data);
  return {std::move(read.data), nullptr};
}

namespace detail {

void* allocateDontDump(std::size_t bytes) {
  // A zero-byte request still maps a page; freeDontDump applies the same rule, so munmap gets the
  // same length.
  if (bytes == 0) bytes = 1;
  void* p = mmap(nullptr, pageRounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, pageRounded(bytes), MADV_DONTDUMP);
  return p;
}

void freeDontDump(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes == 0) bytes = 1;
  explicit_bzero(p, bytes);
  munmap(p, pageRounded(bytes));
}

}  // namespace detail
}  // namespace os
