// dashctl tree: writes the configuration tree as the suite's other components do, so that an
// operator (and dev/run) can seed a tree: parameters, and the agent configuration records.
// It connects like the service: ZK_URI, ZK_DIGEST_USER/ZK_DIGEST_PASSWORD and the TLS files
// under VYR_ETC_DIR.

#include <cstdio>
#include <optional>
#include <string>

#include "tools/dashctl/cli.hpp"
#include "tools/dashctl/commands.hpp"
#include "vyr/shared/czk/agentinfo.hpp"
#include "vyr/shared/czk/czk.hpp"

namespace dashctl {
namespace {

// --get is a switch; every other flag takes a value.
constexpr FlagSpec kTreeFlags[] = {{"param"}, {"agent-record"}, {"value"}, {"in"}, {"get", false}};

constexpr const char* kTreeHelp =
    "Usage: dashctl tree (--param NAME | --agent-record NAME) [--value V | --in FILE | --get]\n"
    "\n"
    "Writes (or with --get prints) one node of the configuration tree, connecting as the\n"
    "service does: ZK_URI, ZK_DIGEST_USER (default vyruser), ZK_DIGEST_PASSWORD, and the TLS\n"
    "files under VYR_ETC_DIR/certs (rootCAs/SSCert.pem, servercert.pem, serverkey.pem).\n"
    "Nodes are created with the digest ACL of those credentials.\n"
    "\n"
    "  --param NAME         a configuration parameter (loglevel, dburi, dbuser, DB_CRED, vyrkey, ...)\n"
    "  --agent-record NAME  an agent configuration record below agentconfig (agtglobalinfo,\n"
    "                       agtdefaultinfo, or an agent's own record)\n"
    "  --value V            the data as given on the command line\n"
    "  --in FILE            the data from FILE, byte for byte (\"-\": standard input)\n"
    "  --get                print the node's data instead of writing it\n";

// Exactly one target (--param or --agent-record) and exactly one action (--value, --in or --get)
// are required. Unlike seal, standard input is not a default here, though "--in -" reads it.
std::optional<Failure> runTree(const Flags& flags) {
  if (auto f = OneOf(flags, {"param", "agent-record"})) return f;
  if (auto f = OneOf(flags, {"value", "in", "get"})) return f;
  const bool param = flags.Has("param");
  const std::string name = flags.Get(param ? "param" : "agent-record");

  if (flags.Has("get")) {
    std::string data;
    if (param) {
      // Parameters and agent records are read through separate czk calls. For a record, "not
      // found" is reported apart from a read error.
      auto [value, err] = czk::GetConfigParam(name);
      if (err) return Failed("reading " + name + ": " + err->Error());
      data = std::move(value);
    } else {
      auto r = czk::czkGetConfig(name);
      if (r.err) return Failed("reading " + name + ": " + r.err->Error());
      if (!r.found) return Failed("no agent record " + name);
      data = std::move(r.data);
    }
    // The node's data goes to standard output exactly as stored, with no newline added.
    return WriteOutput("", data);
  }

  std::string data;
  if (flags.Has("value")) {
    data = flags.Get("value");
  } else {
    ReadResult r = ReadAll(flags.Get("in"));
    if (r.failure) return r.failure;
    data = std::move(r.data);
  }
  // The data is wiped after the write whether it succeeded or not, since a parameter such as
  // DB_CRED or vyrkey can hold sealed or wrapped key material.
  errors::error err = param ? czk::SetConfigParam(name, data) : czk::czkSetConfig(name, data);
  os::Wipe(data);
  if (err) return Failed("writing " + name + ": " + err->Error());
  return std::nullopt;
}

}  // namespace

// Binds the tree command to RunCommand with its flags, help text and body.
int Tree(std::span<char* const> args) {
  return RunCommand("tree", args, kTreeFlags, kTreeHelp, runTree);
}

}  // namespace dashctl
