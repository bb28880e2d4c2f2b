/*
 * Two shared limits. ByteBudget reserves bytes against a fixed cap with a lock-free
 * compare-and-swap loop. ConnLimiter counts open connections, in total and per peer, under a
 * mutex. Each grant is a move-only handle that holds a shared_ptr to its owner, so the owner
 * outlives every grant. The handle's Release, or its destructor, gives the count back once and
 * then empties the handle.
 */
#include "platform/http/limits.hpp"

#include <utility>

namespace http {

ByteBudget::Hold& ByteBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = std::move(o.budget_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

void ByteBudget::Hold::Release() {
  if (!budget_) return;
  budget_->used_.fetch_sub(n_, std::memory_order_relaxed);
  budget_.reset();
  n_ = 0;
}

ByteBudget::Hold ByteBudget::Take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Testing n > cap_ first keeps cap_ - n from wrapping. With cap 100, used 70 and n 40: 70 >
    // 60, so the take is refused.
    if (n > cap_ || used > cap_ - n) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  // shared_from_this requires the budget itself to be owned by a shared_ptr.
  return Hold(shared_from_this(), n);
}

ConnLimiter::Slot& ConnLimiter::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    limiter_ = std::move(o.limiter_);
    peer_ = std::move(o.peer_);
  }
  return *this;
}

void ConnLimiter::Slot::Release() {
  if (!limiter_) return;
  limiter_->release(peer_);
  limiter_.reset();
}

ConnLimiter::Slot ConnLimiter::Admit(const std::string& peer) {
  std::lock_guard lock(mu_);
  if (maxTotal_ != 0 && total_ >= maxTotal_) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  if (maxPerPeer_ != 0) {
    auto it = perPeer_.find(peer);
    if (it != perPeer_.end() && it->second >= maxPerPeer_) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
  }
  ++total_;
  // Peers are counted only when a per-peer cap exists; release follows the same rule.
  if (maxPerPeer_ != 0) ++perPeer_[peer];
  return Slot(shared_from_this(), peer);
}

std::size_t ConnLimiter::Open() const {
  std::lock_guard lock(mu_);
  return total_;
}

void ConnLimiter::release(const std::string& peer) {
  std::lock_guard lock(mu_);
  --total_;
  if (maxPerPeer_ == 0) return;
  auto it = perPeer_.find(peer);
  // An entry is erased at zero, so the map holds only peers that still have open connections.
  if (it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
}

}  // namespace http
