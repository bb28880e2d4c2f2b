#pragma once
// Process-wide state that is built on first use and never destroyed: detached threads (parked
// executor threads, the timer thread, a signal task, handlers still running) may touch it while
// the process exits, after ordinary statics are gone. Use as a function-local static:
//   static lifetime::Immortal<State> s;  return *s;

#include <cstddef>
#include <new>
#include <utility>

namespace lifetime {

template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  ~Immortal() = default;  // T's destructor never runs

  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() noexcept { return *get(); }
  const T& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }

 private:
  alignas(T) std::byte storage_[sizeof(T)];
};

}  // namespace lifetime
