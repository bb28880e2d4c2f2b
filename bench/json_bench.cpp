// Encode and decode of a RunHealthResp whose service tree holds 200 services three levels deep.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json/json.hpp"
#include "vyr/dashboard/model/model.hpp"

namespace {

model::ServiceHealth service(int id, int level) {
  model::ServiceHealth s;
  s.ServiceName = "vyr-service-" + std::to_string(level) + "-" + std::to_string(id);
  s.Type = level == 0 ? "daemon" : level == 1 ? "worker <pool>" : "probe";
  s.Status = id % 7 == 0 ? "degraded: queue depth > 1000 & rising" : "running";
  // Every third id gets the string form of RunningSince and the rest the epoch form; e.g. id 3
  // gives "...10:00:13Z" and id 4 gives 1714557600 + 148.
  if (id % 3 == 0) {
    s.RunningSince.str = "2024-05-01T10:00:" + std::to_string(10 + id % 50) + "Z";
  } else {
    s.RunningSince.epoch = 1714557600 + static_cast<std::uint64_t>(id) * 37;
  }
  s.AdditionalInfo = {"pid " + std::to_string(4000 + id), "threads=" + std::to_string(id % 16 + 1),
                      "last check took 12ms, next in 30s"};
  return s;
}

// 8 services, each with 4 children, each with 5 grandchildren: 8 + 32 + 160 = 200.
model::RunHealthResp healthAnswer() {
  model::RunHealthResp r;
  r.AgentID = "6f1c2d3e-4b5a-4978-8a6b-5c4d3e2f1a0b";
  r.Health = "healthy";
  r.LastRun = 1714557600;
  int id = 0;
  for (int a = 0; a < 8; ++a) {
    // The reference from emplace_back is used only before the next emplace into the same vector,
    // so it stays valid; ids go depth-first, from 0 to 199.
    auto& top = r.ServiceHealth.emplace_back(service(id++, 0));
    for (int b = 0; b < 4; ++b) {
      auto& mid = top.Children.emplace_back(service(id++, 1));
      for (int c = 0; c < 5; ++c) mid.Children.push_back(service(id++, 2));
    }
  }
  return r;
}

// Each iteration clears and refills the same string, so after the first pass the encoder appends
// into storage that is already large enough; bytes sums every pass's size for the throughput
// figure.
void BM_EncodeRunHealthResp(benchmark::State& state) {
  const model::RunHealthResp resp = healthAnswer();
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    if (json::AppendMarshal(out, resp)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // json_bytes is the size of one encoded document, taken from the last pass.
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeRunHealthResp);

void BM_DecodeRunHealthResp(benchmark::State& state) {
  // The input is encoded once, outside the timed loop, so only Unmarshal is measured.
  const auto [in, err] = json::Marshal(healthAnswer());
  for (auto _ : state) {
    // A fresh object each pass, so every decode starts from an empty service tree.
    model::RunHealthResp resp;
    if (json::Unmarshal(in, resp)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(resp.ServiceHealth.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_DecodeRunHealthResp);

}  // namespace

BENCHMARK_MAIN();
