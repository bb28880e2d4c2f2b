// dashctl: the operator's tool for the service's key material. It makes the suite's RSA key
// pair, wraps a product key under it, seals credentials under the product key and mints
// tokens, in exactly the forms the service reads, seeds the configuration tree, and calls an
// agent as the service does.

#include <cstdio>
#include <span>
#include <string_view>

#include "tools/dashctl/cli.hpp"
#include "tools/dashctl/commands.hpp"
#include "vyr/version.hpp"

namespace {

constexpr const char* kHelp =
    "Usage: dashctl COMMAND [flags]\n"
    "\n"
    "Commands:\n"
    "  keygen   generate the suite's RSA key pair (PKCS #1 PEM files)\n"
    "  wrap     wrap a product key under the public key (RSA-OAEP SHA-256)\n"
    "  seal     seal a credential under the product key (AES-GCM, nonce last)\n"
    "  token    mint a JWT signed with HMAC under the product key\n"
    "  tree     write or read a node of the configuration tree (parameters, agent records)\n"
    "  agent    call one agent as the service does (health check, configuration push)\n"
    "\n"
    "Run 'dashctl COMMAND --help' for a command's flags; 'dashctl --version' prints the\n"
    "release. Exit status: 0 success, 1 failure, 2 usage error.\n";

struct Command {
  std::string_view name;
  int (*run)(std::span<char* const>);
};
constexpr Command kCommands[] = {{"keygen", dashctl::Keygen},
                                 {"wrap", dashctl::Wrap},
                                 {"seal", dashctl::Seal},
                                 {"token", dashctl::Token},
                                 {"tree", dashctl::Tree},
                                 {"agent", dashctl::Agent}};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("dashctl: missing command (see 'dashctl --help')\n", stderr);
    return dashctl::kUsage;
  }
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(kHelp, stdout);
    return dashctl::kOK;
  }
  if (name == "--version") {
    std::printf("dashctl %.*s\n", static_cast<int>(vyr::kVersion.size()), vyr::kVersion.data());
    return dashctl::kOK;
  }
  const std::span<char* const> rest(argv + 2, static_cast<std::size_t>(argc - 2));
  for (const Command& c : kCommands) {
    if (c.name == name) return c.run(rest);
  }
  std::fprintf(stderr, "dashctl: unknown command \"%s\" (see 'dashctl --help')\n", argv[1]);
  return dashctl::kUsage;
}
