// dashctl run as the operator runs it, its outputs read back with the service's own code
// (key files, unwrap, GCM) and, for tokens, checked with OpenSSL.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base64/base64.hpp"
#include "platform/json/json.hpp"
#include "tests/support/jwt.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "vyr/microservices/common/crypt/credenc.hpp"
#include "vyr/microservices/common/crypt/credkeymgmt.hpp"
#include "vyr/microservices/common/crypt/crypt.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out, err;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
}

unsigned mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class DashctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dashctl_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.Set("VYR_ETC_DIR", dir_.string());
    vcrypt::ResetForTesting();
  }
  void TearDown() override {
    vcrypt::ResetForTesting();
    fs::remove_all(dir_);
  }

  // Runs dashctl with args and stdin, and waits for it.
  Result Dashctl(const std::vector<std::string>& args, std::string_view stdinData = "") {
    const fs::path in = dir_ / ".stdin", out = dir_ / ".stdout", err = dir_ / ".stderr";
    writeFile(in, stdinData);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{DASHCTL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Result r;
    const int rc = posix_spawn(&pid, DASHCTL_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "spawn: " << rc;
      return r;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
  }

  // A product key file of n random bytes.
  fs::path KeyFile(std::size_t n) {
    const fs::path path = dir_ / ("key" + std::to_string(n));
    Result r = Dashctl({"wrap", "--pub", Keygen().string(), "--random", std::to_string(n),
                        "--save-key", path.string(), "--out", (dir_ / "unused").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  // The key pair in $VYR_ETC_DIR/certs, made once per test.
  fs::path Keygen() {
    const fs::path pub = dir_ / "certs" / "epublickey.pem";
    if (!fs::exists(pub)) {
      Result r = Dashctl({"keygen", "--out", (dir_ / "certs").string()});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return pub;
  }

  testsupport::LogCapture log_;  // keeps the package's debug lines off the test's output
  fs::path dir_;
  testsupport::ScopedEnv env_;
};

TEST_F(DashctlTest, KeygenWrapUnwrap) {
  const fs::path pub = Keygen();
  const fs::path priv = dir_ / "certs" / "eprivatekey.pem";
  EXPECT_TRUE(readFile(pub).starts_with("-----BEGIN RSA PUBLIC KEY-----\n"));
  EXPECT_TRUE(readFile(priv).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(mode(priv), 0600u);
  ASSERT_EQ(vcrypt::ReadPublicFromKeyFiles("").err, nullptr);

  // A random key saved and wrapped to a file.
  const fs::path saved = dir_ / "product.key";
  Result r = Dashctl({"wrap", "--pub", pub.string(), "--random", "32", "--save-key", saved.string(),
                      "--out", (dir_ / "wrapped").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(mode(saved), 0600u);
  const std::string productKey = readFile(saved);
  ASSERT_EQ(productKey.size(), 32u);
  vcrypt::SecretResult unwrapped = vcrypt::UnwrapVYRKey(readFile(dir_ / "wrapped"));
  ASSERT_EQ(unwrapped.err, nullptr) << errors::Text(unwrapped.err);
  EXPECT_EQ(unwrapped.key.view(), productKey);

  // A key from a file, wrapped to standard output.
  r = Dashctl({"wrap", "--pub", pub.string(), "--key-file", saved.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 256u);
  EXPECT_EQ(vcrypt::UnwrapVYRKey(r.out).key.view(), productKey);

  // An existing pair is kept unless --force is given.
  const std::string before = readFile(priv);
  r = Dashctl({"keygen", "--out", (dir_ / "certs").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(priv), before);
  r = Dashctl({"keygen", "--out", (dir_ / "certs").string(), "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readFile(priv), before);
}

TEST_F(DashctlTest, SealOpensWithDecryptGCM) {
  for (std::size_t size : {16, 24, 32}) {
    SCOPED_TRACE(size);
    const fs::path keyFile = KeyFile(size);
    const std::string key = readFile(keyFile);
    writeFile(dir_ / "cred", "from a file\n");
    struct Input {
      std::vector<std::string> flags;
      std::string stdinData, plain;
    };
    const Input inputs[] = {
        {{"--text", "p@ss w0rd"}, "", "p@ss w0rd"},
        {{"--in", (dir_ / "cred").string()}, "", "from a file\n"},
        {{}, "from stdin", "from stdin"},
        {{"--text", ""}, "", ""},
    };
    for (const Input& in : inputs) {
      std::vector<std::string> args{"seal", "--key-file", keyFile.string()};
      args.insert(args.end(), in.flags.begin(), in.flags.end());
      Result r = Dashctl(args, in.stdinData);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.size(), in.plain.size() + 28);
      vcrypt::TextResult opened = vcrypt::DecryptGCM(r.out, key);
      EXPECT_EQ(opened.err, nullptr) << errors::Text(opened.err);
      EXPECT_EQ(opened.text, in.plain);
    }
  }
  const std::string keyFile = KeyFile(32).string();
  EXPECT_NE(Dashctl({"seal", "--key-file", keyFile, "--text", "x"}).out,
            Dashctl({"seal", "--key-file", keyFile, "--text", "x"}).out);
}

struct Token {
  std::string header, payload;
  json::Value claims;
};

// Checks the token's HMAC under key with md, and decodes it.
Token verify(const std::string& printed, const std::string& key, const EVP_MD* md) {
  EXPECT_TRUE(printed.ends_with("\n"));
  const std::string token = printed.substr(0, printed.size() - 1);
  const std::size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  EXPECT_NE(dot1, dot2) << token;
  EXPECT_EQ(token.substr(dot2 + 1),
            base64::RawURLEncode(testsupport::Hmac(md, key, token.substr(0, dot2))));
  auto [header, headerErr] = base64::RawURLDecode(token.substr(0, dot1));
  auto [payload, payloadErr] = base64::RawURLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  EXPECT_TRUE(headerErr == nullptr && payloadErr == nullptr) << token;
  Token t{std::move(header), std::move(payload), {}};
  EXPECT_EQ(json::Unmarshal(t.payload, t.claims), nullptr) << t.payload;
  return t;
}

TEST_F(DashctlTest, TokenIsSignedWithEachHMAC) {
  const std::string keyFile = KeyFile(32).string();
  const std::string key = readFile(keyFile);
  struct Alg {
    const char* name;
    const EVP_MD* md;
  };
  for (const Alg& alg :
       {Alg{"HS256", EVP_sha256()}, Alg{"HS384", EVP_sha384()}, Alg{"HS512", EVP_sha512()}}) {
    SCOPED_TRACE(alg.name);
    Result r =
        Dashctl({"token", "--key-file", keyFile, "--alg", alg.name, "--type", "uauth", "--role",
                 "readadmin", "--sub", "alice", "--exp-at", "4102444800", "--nbf-at", "1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    Token t = verify(r.out, key, alg.md);
    EXPECT_EQ(t.header, std::string(R"({"alg":")") + alg.name + R"(","typ":"JWT"})");
    EXPECT_EQ(t.payload,
              R"({"exp":4102444800,"nbf":1000,"roles":"readadmin","sub":"alice","type":"uauth"})");
  }
}

TEST_F(DashctlTest, TokenClaims) {
  const std::string keyFile = KeyFile(16).string();
  const std::string key = readFile(keyFile);
  const std::vector<std::string> base{"token", "--key-file", keyFile, "--type",
                                      "sauth", "--sub",      "srv1",  "--no-exp"};
  struct Case {
    std::vector<std::string> flags;
    std::string wantPayload;
  };
  const Case cases[] = {
      {{"--role", "server"}, R"({"roles":"server","sub":"srv1","type":"sauth"})"},
      {{"--role", "readadmin", "--role", "rootadmin"},
       R"({"roles":["readadmin","rootadmin"],"sub":"srv1","type":"sauth"})"},
      {{"--role", "server", "--roles-list"}, R"({"roles":["server"],"sub":"srv1","type":"sauth"})"},
      {{"--role", "server", "--claims-json", R"({"type":"other","iat":5,"x":[true,null]})"},
       R"({"iat":5,"roles":"server","sub":"srv1","type":"other","x":[true,null]})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Result r = Dashctl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(verify(r.out, key, EVP_sha256()).payload, c.wantPayload);
  }

  // Relative times count from the moment of the run.
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Without any "exp" flag the token expires in an hour.
  const auto before = now();
  const std::vector<std::string> timed{"token", "--key-file", keyFile,  "--type", "sauth",
                                       "--sub", "srv1",       "--role", "server"};
  std::vector<std::string> args = timed;
  for (const char* f : {"--exp", "600", "--nbf", "-60"}) args.push_back(f);
  Result r = Dashctl(args);
  Result byDefault = Dashctl(timed);
  const auto after = now();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(byDefault.status, 0) << byDefault.err;
  Token t = verify(r.out, key, EVP_sha256());
  const double exp = *t.claims.Find("exp")->GetNumber();
  const double nbf = *t.claims.Find("nbf")->GetNumber();
  EXPECT_GE(exp, before + 600);
  EXPECT_LE(exp, after + 600);
  EXPECT_GE(nbf, before - 60);
  EXPECT_LE(nbf, after - 60);
  const double hour = *verify(byDefault.out, key, EVP_sha256()).claims.Find("exp")->GetNumber();
  EXPECT_GE(hour, before + 3600);
  EXPECT_LE(hour, after + 3600);
}

TEST_F(DashctlTest, Errors) {
  const std::string pub = Keygen().string();
  const std::string key = KeyFile(32).string();
  writeFile(dir_ / "key33", std::string(33, 'k'));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrStart;
  };
  const Case cases[] = {
      {{}, 2, "dashctl: missing command"},
      {{"unwrap"}, 2, "dashctl: unknown command \"unwrap\""},
      {{"wrap", "--pub", pub, "--random", "32", "--bogus"},
       2,
       "dashctl wrap: unknown flag --bogus"},
      {{"wrap", "--random", "32"}, 2, "dashctl wrap: missing --pub"},
      {{"wrap", "--pub", pub}, 2, "dashctl wrap: give one of --key-file or --random"},
      {{"wrap", "--pub", pub, "--random", "16", "--key-file", key},
       2,
       "dashctl wrap: give only one of --key-file or --random"},
      {{"wrap", "--pub", pub, "--random", "31"}, 2, "dashctl wrap: --random must be 16, 24 or 32"},
      {{"wrap", "--pub", pub, "--key-file", key, "--save-key", "x"},
       2,
       "dashctl wrap: --save-key goes with --random"},
      {{"wrap", "--pub", (dir_ / "none.pem").string(), "--random", "16"},
       1,
       "dashctl wrap: open " + (dir_ / "none.pem").string()},
      {{"wrap", "--pub", key, "--random", "16"}, 1, "dashctl wrap: " + key + " holds no PEM"},
      {{"wrap", "--pub", pub, "--key-file", (dir_ / "key33").string()},
       1,
       "dashctl wrap: product key in " + (dir_ / "key33").string() + " is 33 bytes"},
      {{"seal", "--text", "x"}, 2, "dashctl seal: missing --key-file"},
      {{"seal", "--key-file", key, "--text", "x", "--in", "f"},
       2,
       "dashctl seal: give only one of --in or --text"},
      {{"seal", "--key-file", (dir_ / "key33").string(), "--text", "x"},
       1,
       "dashctl seal: product key in"},
      {{"keygen"}, 2, "dashctl keygen: missing --out"},
      {{"keygen", "--out", (dir_ / "k").string(), "--bits", "1024"},
       2,
       "dashctl keygen: --bits must be a number from 2048 to 16384"},
      {{"token", "--key-file", key, "--alg", "RS256", "--type", "uauth", "--role", "r", "--sub",
        "s"},
       2,
       "dashctl token: --alg must be HS256, HS384 or HS512"},
      {{"token", "--key-file", key, "--type", "uauth", "--sub", "s"},
       2,
       "dashctl token: missing --role"},
      {{"token", "--key-file", key, "--type", "uauth", "--role", "r", "--sub", "s", "--exp", "1",
        "--exp-at", "2"},
       2,
       "dashctl token: give only one of --exp or --exp-at or --no-exp"},
      {{"token", "--key-file", key, "--type", "uauth", "--role", "r", "--sub", "s", "--no-exp",
        "--exp", "60"},
       2,
       "dashctl token: give only one of --exp or --exp-at or --no-exp"},
      {{"token", "--key-file", key, "--type", "uauth", "--role", "r", "--sub", "s", "--exp",
        "soon"},
       2,
       "dashctl token: --exp must be a whole number"},
      {{"token", "--key-file", key, "--type", "uauth", "--role", "r", "--sub", "s", "--claims-json",
        "[1]"},
       2,
       "dashctl token: --claims-json must hold a JSON object"},
      {{"token", "--key-file", key, "--type", "uauth", "--role", "r", "--sub", "s", "--sub", "t"},
       2,
       "dashctl token: flag --sub given more than once"},
  };
  const std::string keyBytes = readFile(key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderrStart);
    Result r = Dashctl(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.starts_with(c.stderrStart)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find(keyBytes), std::string::npos);
  }
}

TEST_F(DashctlTest, Help) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"keygen", "--help"},
                                               {"wrap", "--help"},
                                               {"seal", "-h"},
                                               {"token", "--help"}}) {
    SCOPED_TRACE(args.front());
    Result r = Dashctl(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: dashctl ")) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
