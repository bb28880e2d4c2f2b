// The TLS settings file on arbitrary contents: tlscipher::readTLSConfig never fails, never
// reads past the text (its trimming walks multi-byte white space from both ends) and always
// gives protocol bounds and groups that it can name to OpenSSL.
//
// readTLSConfig takes no text, only the role whose file it reads under $VYR_ETC_DIR, so each
// run writes the input over that file first: a file in a private directory on /dev/shm
// (tmpfs) when there is one, opened once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vyr/shared/tlscipher/tls-config.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_tls_config: %s\n", what);
  std::abort();
}

std::string dir, etc, path;

void removeFiles() {
  ::unlink(path.c_str());
  ::rmdir(etc.c_str());
  ::rmdir(dir.c_str());
}

int settingsFile() {
  static const int fd = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = base + "/fuzz_tls_config.XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir = tmpl;
    etc = dir + "/vyr";
    check(::mkdir(etc.c_str(), 0700) == 0, "mkdir");
    check(::setenv("VYR_ETC_DIR", etc.c_str(), 1) == 0, "setenv");
    path = tlscipher::tlsConfigPath("server");
    const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(f >= 0, "open");
    std::atexit(removeFiles);
    return f;
  }();
  return fd;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  check(::ftruncate(fd, 0) == 0, "ftruncate");
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    check(n > 0, "pwrite");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  writeAll(settingsFile(), data, size);
  const tlscipher::TLSConfig cfg = tlscipher::readTLSConfig("server");

  check(!tlscipher::OpenSSLVersionName(cfg.minVersion).empty(), "unknown minimum version");
  check(!tlscipher::OpenSSLVersionName(cfg.maxVersion).empty(), "unknown maximum version");
  check(!cfg.groups.empty(), "no groups");
  for (const std::uint16_t g : cfg.groups) {
    check(!tlscipher::GroupName(g).empty() && tlscipher::GroupNID(g) != 0, "unknown group");
  }
  const std::string list = tlscipher::OpenSSLGroupsList(cfg.groups);
  check(
      static_cast<std::size_t>(std::count(list.begin(), list.end(), ':')) == cfg.groups.size() - 1,
      "a group left out of OpenSSL's list");
  return 0;
}
