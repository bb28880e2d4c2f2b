#pragma once
// Secrets in the process: password settings taken out of the environment, and memory for key
// material that core dumps leave out and that is wiped when freed.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/errors/errors.hpp"

namespace os {

// A password setting NAME, given one of three ways: the variable NAME, the file that NAME_FILE
// names, or the systemd credential NAME ($CREDENTIALS_DIRECTORY/NAME, from LoadCredential=).
// A file's content is the password, without one final line feed. The variable is wiped and
// removed from the environment (so /proc/PID/environ no longer shows it either). More than
// one way given, or a file that cannot be read, is an error naming the setting.
//
// Calls getenv and unsetenv, which are not safe while another thread may use the
// environment: call it in main before any thread starts.
struct SecretSetting {
  std::optional<std::string> value;  // none when it is given no way at all
  errors::error err;
};
[[nodiscard]] SecretSetting TakeSecretSetting(const std::string& name);

namespace detail {
void* allocateDontDump(std::size_t bytes);  // throws std::bad_alloc
void freeDontDump(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// An allocator for key material: whole pages of their own, left out of core dumps
// (MADV_DONTDUMP), wiped before they go back to the system.
template <class T>
struct DontDumpAllocator {
  using value_type = T;
  DontDumpAllocator() = default;
  template <class U>
  DontDumpAllocator(const DontDumpAllocator<U>&) noexcept {}  // NOLINT: allocators convert

  T* allocate(std::size_t n) { return static_cast<T*>(detail::allocateDontDump(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::freeDontDump(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const DontDumpAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace os
