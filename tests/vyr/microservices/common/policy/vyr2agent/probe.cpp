// A small entry point for the start-up tests: the package set-up as the daemon runs it, then
// one health check of the agent named by VYR2AGENT_PROBE_HOST, its outcome on one line.
#include <cstdio>

#include "platform/context/context.hpp"
#include "platform/os/os.hpp"
#include "vyr/microservices/common/policy/vyr2agent/vyr2agent.hpp"

int main() {
  vyr2agent::Init();
  const std::string host = os::Getenv("VYR2AGENT_PROBE_HOST");
  auto [resp, err] = vyr2agent::RunHealth(context::Background(), host, "probe", 7);
  if (err) {
    std::printf("error=%s\n", err->Error().c_str());
  } else {
    std::printf("health=%s\n", resp.Health.c_str());
  }
  return 0;
}
