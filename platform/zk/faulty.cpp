// The fault-injecting Conn: one seeded generator under a lock decides each call's fate; the
// sleep and the call itself run with no lock held.

#include "platform/zk/faulty.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/zk/proto.hpp"

namespace zk {
namespace {

using std::chrono::milliseconds;

constexpr std::int32_t kFlagSequential = 2;  // a sequential create's path may end with '/'

enum class Fault { kNone, kBefore, kAfter };

struct Plan {
  Fault fault = Fault::kNone;
  milliseconds delay{0};
};

double probability(double p) {
  return std::clamp(p, 0.0, 1.0);
}

std::uint32_t bit(Op op) {
  return 1u << static_cast<unsigned>(op);
}

// [0, 1) from the top 53 bits: the same on every platform, unlike the standard distributions.
double unit(std::uint64_t x) {
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

// What a call returns when its connection is lost: the error and nothing else.
template <typename R>
R lost() {
  if constexpr (std::is_same_v<R, errors::error>) {
    return ErrConnectionClosed();
  } else {
    R r;
    r.err = ErrConnectionClosed();
    return r;
  }
}

class FaultyConn final : public Conn {
 public:
  FaultyConn(std::shared_ptr<Conn> inner, const FaultOptions& o)
      : inner_(std::move(inner)),
        before_(probability(o.failBefore)),
        after_(std::min(probability(o.failAfter), 1.0 - before_)),
        delay_(probability(o.delay)),
        delayMin_(std::max(o.delayMin, milliseconds(0))),
        delayMax_(std::max(o.delayMax, delayMin_)),
        gen_(o.seed) {
    for (Op op : o.ops) ops_ |= bit(op);
    if (o.ops.empty()) ops_ = ~0u;
  }

  ExistsResult Exists(std::string_view path) override {
    return Run<ExistsResult>(Op::Exists, proto::ValidPath(path),
                             [&] { return inner_->Exists(path); });
  }
  ExistsWResult ExistsW(std::string_view path) override {
    return Run<ExistsWResult>(Op::ExistsW, proto::ValidPath(path),
                              [&] { return inner_->ExistsW(path); });
  }
  GetResult Get(std::string_view path) override {
    return Run<GetResult>(Op::Get, proto::ValidPath(path), [&] { return inner_->Get(path); });
  }
  GetWResult GetW(std::string_view path) override {
    return Run<GetWResult>(Op::GetW, proto::ValidPath(path), [&] { return inner_->GetW(path); });
  }
  ChildrenResult Children(std::string_view path) override {
    return Run<ChildrenResult>(Op::Children, proto::ValidPath(path),
                               [&] { return inner_->Children(path); });
  }
  ChildrenWResult ChildrenW(std::string_view path) override {
    return Run<ChildrenWResult>(Op::ChildrenW, proto::ValidPath(path),
                                [&] { return inner_->ChildrenW(path); });
  }
  CreateResult Create(std::string_view path, std::string_view data, std::int32_t flags,
                      const std::vector<ACL>& acl) override {
    return Run<CreateResult>(Op::Create, proto::ValidPath(path, (flags & kFlagSequential) != 0),
                             [&] { return inner_->Create(path, data, flags, acl); });
  }
  SetResult Set(std::string_view path, std::string_view data, std::int32_t version) override {
    return Run<SetResult>(Op::Set, proto::ValidPath(path),
                          [&] { return inner_->Set(path, data, version); });
  }
  errors::error Delete(std::string_view path, std::int32_t version) override {
    return Run<errors::error>(Op::Delete, proto::ValidPath(path),
                              [&] { return inner_->Delete(path, version); });
  }
  errors::error AddAuth(std::string_view scheme, std::string_view auth) override {
    return Run<errors::error>(Op::AddAuth, true, [&] { return inner_->AddAuth(scheme, auth); });
  }

  void Close() override {
    closed_ = true;
    inner_->Close();
  }
  State CurrentState() const override { return inner_->CurrentState(); }

 private:
  // sent: the call would go to the server (its path is well formed).
  template <typename R, typename F>
  R Run(Op op, bool sent, F&& call) {
    if (!sent || closed_ || (ops_ & bit(op)) == 0) return call();
    const Plan plan = Draw();
    if (plan.delay.count() > 0) std::this_thread::sleep_for(plan.delay);
    if (plan.fault == Fault::kBefore) return lost<R>();
    R r = call();
    if (plan.fault == Fault::kAfter) return lost<R>();
    return r;
  }

  // Three draws per call whatever the probabilities, so that changing one of them moves
  // no other fault of the sequence.
  Plan Draw() {
    std::lock_guard lk(mu_);
    const double fault = unit(gen_()), delay = unit(gen_());
    const std::uint64_t length = gen_();
    Plan p;
    if (fault < before_) {
      p.fault = Fault::kBefore;
    } else if (fault < before_ + after_) {
      p.fault = Fault::kAfter;
    }
    if (delay < delay_) {
      const auto span = static_cast<std::uint64_t>((delayMax_ - delayMin_).count()) + 1;
      p.delay = delayMin_ + milliseconds(static_cast<milliseconds::rep>(length % span));
    }
    return p;
  }

  const std::shared_ptr<Conn> inner_;
  const double before_, after_, delay_;
  const milliseconds delayMin_, delayMax_;
  std::uint32_t ops_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::mt19937_64 gen_;  // under mu_; its output is fixed by the standard for a seed
};

}  // namespace

std::shared_ptr<Conn> WithFaults(std::shared_ptr<Conn> inner, FaultOptions opts) {
  return std::make_shared<FaultyConn>(std::move(inner), opts);
}

}  // namespace zk
