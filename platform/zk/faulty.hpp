#pragma once
// A Conn that wraps another and, at random but replayably, makes its calls fail or wait as
// calls over a bad network do. Tests of the layers above hand it out instead of the plain
// connection, so that their handling of lost connections runs against the real failures:
// - fail before: the call never reaches the server (nothing is applied) and returns
//   ErrConnectionClosed, as a request lost with its connection does;
// - fail after: the call is made (applied on the server) but its answer, success or error,
//   is replaced by ErrConnectionClosed, as when the reply is lost; a watch it set is dropped;
// - delay: a sleep of a bounded length before the call (on the caller's thread; the wrapper
//   holds no lock meanwhile).
// A failed call returns only the error, as the network client does.
//
// Calls that never reach a server pass straight through and draw nothing: a malformed path
// (ErrInvalidPath), and everything after Close (ErrClosing). Close and CurrentState are
// never faulted.
//
// Replay: each call of a faulted kind takes the same number of draws from one generator
// seeded with FaultOptions::seed, in the order the calls reach it. The same seed and the
// same sequence of calls give the same faults and delays; calls of kinds left out of
// FaultOptions::ops do not shift them. With several threads, which call gets which draw
// follows their interleaving, but the draws themselves do not change.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/zk/zk.hpp"

namespace zk {

// The operations of a Conn that can be faulted.
enum class Op { Exists, ExistsW, Get, GetW, Children, ChildrenW, Create, Set, Delete, AddAuth };

struct FaultOptions {
  std::uint64_t seed = 0;
  // Probabilities per call, in [0, 1] (values outside are clamped). The two failures exclude
  // each other: failAfter applies to what failBefore leaves, up to 1 - failBefore.
  double failBefore = 0;
  double failAfter = 0;
  // Independent of the failures: a delayed call may also fail.
  double delay = 0;
  std::chrono::milliseconds delayMin{1}, delayMax{50};  // uniform, both included
  // The kinds that may be faulted; empty means every kind. The others pass through.
  std::vector<Op> ops{};
};

// Wraps inner (not null). Thread-safe as inner is; Close closes inner.
std::shared_ptr<Conn> WithFaults(std::shared_ptr<Conn> inner, FaultOptions opts);

}  // namespace zk
