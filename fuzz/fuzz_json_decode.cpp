// Decodes the input into every API record, re-encodes what decoded, and checks that Boost's
// parse and Go's scanner with the plain tokenizer agree on every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/json/scanner.hpp"
#include "vyr/dashboard/model/model.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_json_decode: %s\n", what);
  std::abort();
}

// Both parsers accept the same inputs and build the same tree.
void checkParsers(std::string_view in) {
  json::detail::Document fast, plain;
  const errors::error fastErr = json::detail::ParseWhole(in, fast);
  const errors::error plainErr = json::detail::ParseWholePlain(in, plain);
  check((fastErr == nullptr) == (plainErr == nullptr), "parsers disagree on validity");
  if (fastErr) {
    check(fastErr->Error() == plainErr->Error(), "syntax error texts differ");
    return;
  }
  check(json::detail::RawJSON(fast.root()) == json::detail::RawJSON(plain.root()),
        "parsers built different trees");

  json::detail::Document first;
  check(json::detail::ParseFirst(in, first) == nullptr, "a whole value is not a first value");
  const json::detail::FirstValue scan = json::detail::ScanFirst(in);
  check(scan.err.empty(), "scanner refuses the first value of a whole value");
  check(json::detail::RawJSON(first.root()) == json::detail::RawJSON(fast.root()),
        "first value differs from whole value");
}

template <class T>
std::string reencode(std::string_view in) {
  T v;
  check(json::Unmarshal(in, v) == nullptr, "an encoded record does not decode");
  auto [out, err] = json::Marshal(v);
  check(err == nullptr, "a decoded record does not encode");
  return out;
}

// What decoded writes, and what it writes reads back. A time above 2^53 passes through a
// float64 and may change once (as it does for the agents); after that the bytes must hold.
template <class T>
void roundTrip(std::string_view in) {
  T v;
  if (json::Unmarshal(in, v)) return;
  auto [out, err] = json::Marshal(v);
  check(err == nullptr, "a decoded record does not encode");
  const std::string second = reencode<T>(reencode<T>(out));
  check(reencode<T>(second) == second, "re-encoding keeps changing the bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkParsers(in);
  roundTrip<model::RegisterAgentReq>(in);
  roundTrip<model::GetAllAgentReq>(in);
  roundTrip<model::GetAllAgentResp>(in);
  roundTrip<model::RunHealthReq>(in);
  roundTrip<model::RunHealthResp>(in);
  roundTrip<model::AgentHealth>(in);
  roundTrip<model::AgentCountResp>(in);
  roundTrip<model::CountByStatus>(in);
  roundTrip<model::ListAgent>(in);
  roundTrip<model::ServiceHealth>(in);
  roundTrip<model::DelDashboardConfigReq>(in);
  roundTrip<record::Slice<model::ListAgent>>(in);
  roundTrip<json::Value>(in);
  model::RunHealthReq first;
  (void)json::DecodeFirst(in, first);
  return 0;
}
