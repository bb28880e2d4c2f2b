// Cost of logging calls. A call below the current level must stay at a load and a compare;
// a written line pays for formatting and one write to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "vyr/shared/clog/clog.hpp"

namespace {

// A level node that never changes: its queue never delivers.
class NoUpdates : public clog::LevelQueue {
 public:
  // Blocks for good: the wait predicate is always false, so no update is ever delivered and the
  // level fetched at init stays in force.
  std::optional<std::string> Next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [] { return false; });
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class FixedLevel : public clog::LevelSource {
 public:
  explicit FixedLevel(std::string level) : level_(std::move(level)) {}
  // Each fetch returns the fixed level with a new NoUpdates queue, so the level given to the
  // constructor is the only one clog ever sees.
  clog::LevelFetch GetLogLevelW() override {
    return {.level = level_, .updates = std::make_shared<NoUpdates>()};
  }

 private:
  std::string level_;
};

void setLevel(const char* level) {
  // Opened once, on the first call, and shared by every benchmark; each later call reuses the same
  // descriptor.
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Reset first, then output, level source and init in this order, so each benchmark starts from a
  // fresh clog at its own level.
  clog::ResetForTesting();
  clog::SetOutputForTesting(devNull);
  clog::SetLevelSource(std::make_shared<FixedLevel>(level));
  clog::ClogInit();
}

void BM_DebugBelowLevel(benchmark::State& state) {
  setLevel("error");
  int i = 0;
  for (auto _ : state) {
    clog::Debug("agent ", i, " is healthy");
    // Uses the counter so the loop and the call's arguments are not optimized away.
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_DebugBelowLevel);

void BM_DebugfBelowLevel(benchmark::State& state) {
  setLevel("error");
  int i = 0;
  for (auto _ : state) {
    clog::Debugf("agent %d is %s", i, "healthy");
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_DebugfBelowLevel);

void BM_TaggedBelowLevel(benchmark::State& state) {
  setLevel("error");
  const clog::LogFields fields{.module = "MGMT", .action = "READ"};
  int i = 0;
  for (auto _ : state) {
    // Info under level "error" is also below the level, here through tagged fields.
    fields.Infof("agent %d is %s", i, "healthy");
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_TaggedBelowLevel);

void BM_InfoWritten(benchmark::State& state) {
  // At "info" every call formats and writes its line to /dev/null.
  setLevel("info");
  int i = 0;
  for (auto _ : state) {
    clog::Info("agent ", i, " is healthy");
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_InfoWritten);

void BM_DebugWrittenWithSource(benchmark::State& state) {
  setLevel("debug");
  int i = 0;
  for (auto _ : state) {
    clog::Debugf("agent %d is %s", i, "healthy");
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_DebugWrittenWithSource);

}  // namespace

BENCHMARK_MAIN();
