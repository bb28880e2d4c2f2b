// dashctl agent: calls one agent as the service does, with the service's agent client and
// certificates, so that an operator can check an agent's reachability, its certificates and
// its answers without a health run: the health check, or the push of the agent's effective
// configuration from the tree.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/context/context.hpp"
#include "platform/json/json.hpp"
#include "platform/os/os.hpp"
#include "tools/dashctl/cli.hpp"
#include "tools/dashctl/commands.hpp"
#include "vyr/microservices/common/policy/vyr2agent/vyr2agent.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/czk/agentinfo.hpp"

namespace dashctl {
namespace {

constexpr FlagSpec kAgentFlags[] = {
    {"host"}, {"health", false}, {"run-id"}, {"push", false}, {"record"}};

constexpr const char* kAgentHelp =
    "Usage: dashctl agent --host HOST[:PORT] (--health [--run-id N] | --push [--record NAME])\n"
    "\n"
    "Calls one agent as the service does (port 8000 unless HOST names one): HTTPS with the\n"
    "certificates certs/rootCAs/SSCert.pem, certs/servercert.pem and certs/serverkey.pem of\n"
    "the working directory and the \"server\" TLS settings, or plain HTTP when VYR_NOHTTPS is\n"
    "true or TRUE. Run it from the service's working directory.\n"
    "\n"
    "  --health       ask for the agent's health; prints the answer as the service stores it\n"
    "  --run-id N     the run id sent with --health (default 0)\n"
    "  --push         push the agent's effective configuration (its own record completed\n"
    "                 from the default, with the global record), read from the tree as the\n"
    "                 service reads it: ZK_URI, ZK_DIGEST_USER, ZK_DIGEST_PASSWORD, VYR_ETC_DIR\n"
    "  --record NAME  the agent record to push (default: HOST up to its first \":\")\n";

// Agent calls log through the service's facade; here the outcome is this tool's one line.
class Silent : public clog::LevelSource {
 public:
  clog::LevelFetch GetLogLevelW() override { return {.level = "panic"}; }
};

std::optional<Failure> initClient() {
  const std::string noHTTPS = os::Getenv("VYR_NOHTTPS");
  if (noHTTPS == "true" || noHTTPS == "TRUE") {
    vyr2agent::Init();  // plain HTTP: reads nothing, cannot fail
    return std::nullopt;
  }
  if (errors::error err = vyr2agent::InitClient()) {
    return Failed("agent client: " + err->Error());
  }
  return std::nullopt;
}

std::optional<Failure> runAgent(const Flags& flags) {
  if (auto f = Require(flags, "host")) return f;
  if (auto f = OneOf(flags, {"health", "push"})) return f;
  const std::string host = flags.Get("host");
  clog::SetLevelSource(std::make_shared<Silent>());
  if (auto f = initClient()) return f;

  if (flags.Has("health")) {
    std::uint32_t runID = 0;
    if (flags.Has("run-id")) {
      const std::string text = flags.Get("run-id");
      char* end = nullptr;
      const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || text[0] == '-' || n > 0xFFFFFFFFull) {
        return UsageError("--run-id: not an unsigned 32-bit number: " + text);
      }
      runID = static_cast<std::uint32_t>(n);
    }
    vyr2agent::RunHealthResult r =
        vyr2agent::RunHealth(context::Background(), host, "", runID);
    if (r.err) return Failed(r.err->Error());
    auto [text, err] = json::Marshal(r.resp);
    if (err) return Failed(err->Error());
    text += '\n';
    return WriteOutput("", text);
  }

  std::string name = flags.Has("record") ? flags.Get("record") : host.substr(0, host.find(':'));
  czk::AgentConfigResult config = czk::GetAgentConfig(name);
  if (config.err) return Failed("reading the configuration of " + name + ": " + config.err->Error());
  if (errors::error err = vyr2agent::SetAgentConfig(host, config.info)) return Failed(err->Error());
  return std::nullopt;
}

}  // namespace

int Agent(std::span<char* const> args) {
  return RunCommand("agent", args, kAgentFlags, kAgentHelp, runAgent);
}

}  // namespace dashctl
