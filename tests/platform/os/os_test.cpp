/*
 * Tests the operating-system helpers: errno texts, whole-file and descriptor reads in plain and
 * secret mode, and environment settings. Those settings cover plain values, bounded counts with
 * warnings, and secrets taken from one of three sources. A final test checks that an allocator's
 * pages are kept out of core dumps. The ReadFileTest fixture gives each test its own temporary
 * directory and removes it afterwards.
 */
#include "platform/os/os.hpp"
#include "platform/os/secret.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(ErrnoText, LowerCaseUnlessAnAcronymOpens) {
  const struct {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},
      {EMFILE, "too many open files"},       {ECONNREFUSED, "connection refused"},
      {EDOTDOT, "RFS specific error"},       {ESTRPIPE, "streams pipe error"},
  };
  for (const auto& c : cases) EXPECT_EQ(os::ErrnoText(c.err), c.want) << c.err;
}

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent runs of the test binary apart;
    // create_directories does not fail if the directory already exists.
    dir_ = fs::temp_directory_path() / ("os_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = (dir_ / name).string();
    // Binary mode writes every byte as given, so the NULs and "\r\n" in the test data reach the
    // file unchanged.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  fs::path dir_;
};

TEST_F(ReadFileTest, ReadsEveryByteInBothModes) {
  std::string big;
  // i * 7 is cut to a char, and since 7 is odd the byte is 0 exactly when i is a multiple of 256.
  for (int i = 0; i < 70000; ++i) big += static_cast<char>(i * 7);  // many reads, NULs included
  for (const std::string& data : {std::string(), std::string("one line\n"), big}) {
    const std::string path = Write("f", data);
    for (os::Contents c : {os::Contents::Plain, os::Contents::Secret}) {
      os::FileResult r = os::ReadFile(path, c);
      ASSERT_EQ(r.err, nullptr) << r.err->Error();
      EXPECT_EQ(r.data, data);
    }
  }
}

TEST_F(ReadFileTest, FailuresNameTheStepAndThePath) {
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(errors::Text(os::ReadFile(missing).err),
            "open " + missing + ": no such file or directory");
  // A directory opens, then fails at the first read; nothing is returned.
  os::FileResult r = os::ReadFile(dir_.string(), os::Contents::Secret);
  EXPECT_EQ(errors::Text(r.err), "read " + dir_.string() + ": is a directory");
  EXPECT_TRUE(r.data.empty());
}

TEST(ReadAll, ReadsAPipeToItsEndAndLeavesItOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Closing the write end lets ReadAll reach end of file after the three bytes instead of
  // blocking.
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  os::FileResult r = os::ReadAll(fds[0], "standard input", os::Contents::Plain);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.data, "abc");
  // F_GETFD still succeeding shows that ReadAll left the descriptor open for its caller to close.
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
  ::close(fds[0]);
  EXPECT_EQ(errors::Text(os::ReadAll(fds[0], "standard input", os::Contents::Plain).err),
            "read standard input: bad file descriptor");
}

TEST(Env, UnsetAndEmptyDiffer) {
  ::setenv("OS_TEST_EMPTY", "", 1);
  ::unsetenv("OS_TEST_UNSET");
  EXPECT_EQ(os::Getenv("OS_TEST_EMPTY"), "");
  EXPECT_EQ(os::Getenv("OS_TEST_UNSET"), "");
  // Getenv cannot tell empty from unset, while NonEmptyEnv treats an empty value as absent.
  EXPECT_EQ(os::NonEmptyEnv("OS_TEST_EMPTY"), std::nullopt);
  ::setenv("OS_TEST_EMPTY", "x", 1);
  EXPECT_EQ(os::NonEmptyEnv("OS_TEST_EMPTY"), "x");
  ::unsetenv("OS_TEST_EMPTY");
}

// A count setting: a whole number from 1 to the maximum, or the fallback (with the text kept
// for the caller's warning when it was set to anything else).
TEST(Env, CountSettings) {
  const struct {
    const char* value;  // nullptr: unset
    std::int64_t want;
    bool invalid;
  } cases[] = {
      {nullptr, 7, false}, {"", 7, false},    {"1", 1, false},    {"100", 100, false},
      {"101", 7, true},    {"0", 7, true},    {"-3", 7, true},    {"12x", 7, true},
      {" 5", 7, true},     {"+5", 7, true},   {"99999999999999999999", 7, true},
  };
  // CountEnv takes a fallback of 7 and a maximum of 100. Unset and empty give 7 with invalid left
  // empty. Text that is not exactly a decimal from 1 to 100 also gives 7, and its raw text is kept
  // in invalid. That covers a leading space, a plus sign, zero and a value too large for 64 bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("OS_TEST_COUNT", c.value, 1);
    } else {
      ::unsetenv("OS_TEST_COUNT");
    }
    const os::CountSetting got = os::CountEnv("OS_TEST_COUNT", 7, 100);
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(got.invalid.has_value(), c.invalid);
    if (c.invalid) {
      EXPECT_EQ(*got.invalid, c.value);
    }
    std::vector<std::string> warnings;
    // The overload taking a warnings vector returns the same value and adds one warning, only for
    // invalid text.
    EXPECT_EQ(os::CountEnv("OS_TEST_COUNT", 7, 100, warnings), c.want);
    std::vector<std::string> want;
    if (c.invalid) {
      want.push_back("OS_TEST_COUNT=" + std::string(c.value) +
                     " is not a whole number from 1 to 100: using 7");
    }
    EXPECT_EQ(warnings, want);
  }
  // The value in a warning is bounded: the environment is the operator's, the log is shared.
  ::setenv("OS_TEST_COUNT", std::string(100, 'x').c_str(), 1);
  std::vector<std::string> warnings;
  EXPECT_EQ(os::CountEnv("OS_TEST_COUNT", 7, 100, warnings), 7);
  // Of the 100-byte value, the first 64 bytes are kept and the other 36 are reported as cut.
  EXPECT_EQ(warnings, std::vector<std::string>{"OS_TEST_COUNT=" + std::string(64, 'x') +
                                               "...[36 bytes cut] is not a whole number from 1 "
                                               "to 100: using 7"});
  ::unsetenv("OS_TEST_COUNT");
}

// A password setting given each way, and the faults: more than one way, an unreadable file.
// A variable that was read is gone from the environment.
TEST_F(ReadFileTest, SecretSettingsComeOneWayAndLeaveTheEnvironment) {
  const std::string creds = (dir_ / "creds").string();
  fs::create_directories(creds);
  // The credential is a file named after the setting inside the directory that
  // CREDENTIALS_DIRECTORY names.
  std::ofstream(creds + "/OS_TEST_PASS") << "from-credential\n";
  // Trailing line ends are dropped from both file sources: "from-file\r\n" and "from-credential\n"
  // come back as the bare text.
  const std::string file = Write("pass", "from-file\r\n");
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    const char* var;
    std::string path;  // OS_TEST_PASS_FILE
    bool credential;
    std::optional<std::string> value;
    std::string err;
  } cases[] = {
      {"from-variable", "", false, "from-variable", "<nil>"},
      {nullptr, file, false, "from-file", "<nil>"},
      {nullptr, "", true, "from-credential", "<nil>"},
      {nullptr, "", false, std::nullopt, "<nil>"},
      {"x", file, false, std::nullopt,
       "OS_TEST_PASS is given more than one way (OS_TEST_PASS, OS_TEST_PASS_FILE): give it one "
       "way only"},
      {nullptr, file, true, std::nullopt,
       "OS_TEST_PASS is given more than one way (OS_TEST_PASS_FILE, credential OS_TEST_PASS): "
       "give it one way only"},
      {nullptr, missing, false, std::nullopt,
       "OS_TEST_PASS_FILE: open " + missing + ": no such file or directory"},
  };
  // The cases share one environment, so each iteration unsets the file variable and the directory
  // afterwards. No source at all gives no value and no error. The conflict message lists the
  // sources in the order variable, file, credential.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or(c.err));
    if (c.var != nullptr) ::setenv("OS_TEST_PASS", c.var, 1);
    if (!c.path.empty()) ::setenv("OS_TEST_PASS_FILE", c.path.c_str(), 1);
    if (c.credential) ::setenv("CREDENTIALS_DIRECTORY", creds.c_str(), 1);
    const os::SecretSetting got = os::TakeSecretSetting("OS_TEST_PASS");
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(errors::Text(got.err), c.err);
    EXPECT_EQ(std::getenv("OS_TEST_PASS"), nullptr);
    ::unsetenv("OS_TEST_PASS_FILE");
    ::unsetenv("CREDENTIALS_DIRECTORY");
  }
}

// Memory for key material sits on pages that core dumps leave out ("dd" in the mapping's
// VmFlags of /proc/self/smaps).
TEST(DontDumpAllocator, PagesAreLeftOutOfCoreDumps) {
  std::vector<char, os::DontDumpAllocator<char>> key(32, 'k');
  const auto at = reinterpret_cast<std::uintptr_t>(key.data());
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  std::string flags;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    // Mapping headers begin with start-end in hex. Other lines fail that parse or lack the dash,
    // so inside changes only at headers, and flags ends holding the VmFlags of the mapping that
    // contains the vector's data.
    if (head >> std::hex >> from >> dash >> to && dash == '-') inside = from <= at && at < to;
    if (inside && line.rfind("VmFlags:", 0) == 0) flags = line;
  }
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
}

}  // namespace
