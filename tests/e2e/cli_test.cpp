// The programs' own arguments: --help and --version answer before any start-up step, with no
// environment at all and nothing in the working directory; anything else is a usage error.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Everything one run of a program leaves behind: its exit status and what it wrote to each stream.
struct Outcome {
  int status = -1;  // the exit status; -1 when the process did not exit normally
  std::string out, err;
};

// Runs argv with an empty environment in an empty directory; both output streams kept apart.
Outcome runBare(std::vector<std::string> argv) {
  // The directory is named after this test process's id and is removed once the child has been
  // reaped.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vyr-cli-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  // In the child, fds 1 and 2 become the pipes' write ends, and all four original descriptors are
  // closed.
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    // A failed chdir exits with 126 and a failed execve with 127, so the status checks catch
    // either one.
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    char* noEnv[] = {nullptr};
    // execve does no PATH search, so argv[0] must be a path to the binary; noEnv holds only its
    // terminating null.
    execve(args[0], args.data(), noEnv);
    _exit(127);
  }
  // The parent must close its copies of the write ends, or read would never return 0 and the loop
  // below would never end.
  close(out[1]);
  close(err[1]);
  Outcome o;
  pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[] = {&o.out, &o.err};
  // Both pipes are drained together so the child never blocks on one full pipe while the other is
  // being read.
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Closed entries are set to -1, which poll skips; a read of 0 or an error counts as that
      // stream's end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A child killed by a signal leaves status at -1.
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  std::filesystem::remove_all(dir);
  return o;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(Cli, HelpAndVersionNeedNothing) {
  const std::string version = std::string("vyr-dashboard ") + VYR_VERSION;
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> outHas;
  } cases[] = {
      {{"--help"}, {"Usage: vyr-dashboard [--help | --version]", "/etc/default/vyr-dashboard"}},
      {{"-h"}, {"Usage: vyr-dashboard", "ZK_URI", "DASHBOARD_DB_TIMEOUT"}},
      {{"--version"}, {version}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv{VYR_DASHBOARD_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome o = runBare(argv);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    for (const auto& piece : c.outHas) EXPECT_TRUE(contains(o.out, piece)) << o.out;
    EXPECT_EQ(o.err, "");
  }
  // One line: the version, then the commit when built from a git checkout.
  const Outcome o = runBare({VYR_DASHBOARD_BIN, "--version"});
  // rfind with position 0 is a prefix test: "vyr-dashboard X (commit ...".
  EXPECT_TRUE(o.out == version + "\n" || o.out.rfind(version + " (commit ", 0) == 0) << o.out;
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;

  const Outcome ctl = runBare({VYR_DASHCTL_BIN, "--version"});
  EXPECT_EQ(ctl.status, 0) << ctl.err;
  // dashctl's version line has no commit part.
  EXPECT_EQ(ctl.out, std::string("dashctl ") + VYR_VERSION + "\n");
}

TEST(Cli, OtherArgumentsAreUsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string errHas;
  } cases[] = {
      {{"--bogus"}, "vyr-dashboard: unknown argument \"--bogus\""},
      {{"serve"}, "vyr-dashboard: unknown argument \"serve\""},
      {{""}, "vyr-dashboard: unknown argument \"\""},
      {{"--version", "--help"}, "vyr-dashboard: unexpected argument \"--help\""},
      {{"--help", "extra"}, "vyr-dashboard: unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VYR_DASHBOARD_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome o = runBare(argv);
    EXPECT_EQ(o.status, 2) << c.errHas;
    EXPECT_EQ(o.out, "") << c.errHas;
    // The message must be followed at once by the usage line, and each must end in a newline.
    EXPECT_TRUE(contains(o.err, c.errHas + "\nUsage: vyr-dashboard [--help | --version]\n"))
        << o.err;
  }
}

}  // namespace
