#pragma once
// What one client may hold of a server: connections, overall and per address, and bytes of
// request bodies read before the server knows who sent them. Both are shared state with a
// cheap check on the accept or header path; a refusal costs the client its connection, never
// the server its memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace http {

// A budget of bytes that many requests draw from at once (for instance every listener of a
// process). Take reserves bytes up front, so that what is held never passes the cap even
// while the bytes are still arriving.
class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  explicit ByteBudget(std::size_t cap) : cap_(cap) {}

  // Bytes reserved until the hold goes (or Release is called).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : budget_(std::move(o.budget_)), n_(o.n_) { o.n_ = 0; }
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { Release(); }
    void Release();
    [[nodiscard]] explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class ByteBudget;
    Hold(std::shared_ptr<ByteBudget> b, std::size_t n) : budget_(std::move(b)), n_(n) {}
    std::shared_ptr<ByteBudget> budget_;
    std::size_t n_ = 0;
  };

  // A hold of n bytes, or an empty one when n does not fit in what is left.
  [[nodiscard]] Hold Take(std::size_t n);
  [[nodiscard]] std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t Cap() const { return cap_; }
  // How many Take calls found no room.
  [[nodiscard]] std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::uint64_t> refused_{0};
};

// Open connections, in all and per client address. A slot is taken at the accept and given
// back when the connection's session ends.
class ConnLimiter : public std::enable_shared_from_this<ConnLimiter> {
 public:
  // 0: no cap of that kind.
  ConnLimiter(std::size_t maxTotal, std::size_t maxPerPeer)
      : maxTotal_(maxTotal), maxPerPeer_(maxPerPeer) {}

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { Release(); }
    void Release();
    [[nodiscard]] explicit operator bool() const { return limiter_ != nullptr; }

   private:
    friend class ConnLimiter;
    Slot(std::shared_ptr<ConnLimiter> l, std::string peer)
        : limiter_(std::move(l)), peer_(std::move(peer)) {}
    std::shared_ptr<ConnLimiter> limiter_;
    std::string peer_;
  };

  // A slot for one more connection from peer (an address without its port), or an empty one
  // when the connection would pass either cap.
  [[nodiscard]] Slot Admit(const std::string& peer);
  [[nodiscard]] std::size_t Open() const;
  [[nodiscard]] std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  void release(const std::string& peer);

  const std::size_t maxTotal_, maxPerPeer_;
  mutable std::mutex mu_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> perPeer_;
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace http
