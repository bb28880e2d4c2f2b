/*
 * Starts a child process and follows it until it ends. The constructor merges the environment,
 * forks, points the child's standard output and error at one pipe, and hands the read end to a
 * thread running Reader. Reader splits the stream into lines under mu_ and wakes changed_ after
 * each chunk and at end of stream. WaitForLine, Lines and Output read lines_ under the same mutex,
 * while Wait and the destructor reap the child and then join the reader.
 */
#include "tests/support/daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace testsupport {

// Binding to port 0 lets the kernel pick a port, which getsockname reads back; the socket is
// closed at once, so another process may take the port before the caller binds it.
std::uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

Daemon::Daemon(std::string binary, std::map<std::string, std::string> env, std::string dir,
               std::vector<std::string> args) {
  // The child's environment: ours, overridden by env.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) all[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    // For example {"HOME", ""} removes HOME from the child's environment instead of setting it to
    // an empty text.
    if (v.empty()) {
      all.erase(k);
    } else {
      all[k] = v;
    }
  }
  // envp points into the strings of flat, so flat must live until execve in the child.
  std::vector<std::string> flat;
  for (auto& [k, v] : all) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Both descriptors share one pipe, so standard output and error interleave in lines_; the
    // originals are closed so that only fd 1 and 2 hold the write end.
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv{binary.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Without closing the parent's write end, read would never return 0 and Reader would never end.
  close(out[1]);
  reader_ = std::thread([this, fd = out[0]] { Reader(fd); });
}

Daemon::~Daemon() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (reader_.joinable()) reader_.join();
}

// A line may span reads: chunks "ab" and "c\nd" yield the line "abc" and keep "d" until the next
// newline or the end of the stream.
void Daemon::Reader(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    std::lock_guard lock(mu_);
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  changed_.notify_all();
}

// The second FindLine tells a found line apart from a wakeup by eof_ or a time-out; lines printed
// before the call count too.
bool Daemon::WaitForLine(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return FindLine(lines_, text) >= 0 || eof_; }) &&
         FindLine(lines_, text) >= 0;
}

void Daemon::Signal(int sig) const { kill(pid_, sig); }

int Daemon::Wait(std::chrono::milliseconds timeout) {
  if (!reaped_) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (waitpid(pid_, &status_, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        if (reader_.joinable()) reader_.join();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    if (reader_.joinable()) reader_.join();
  }
  // For example a child ended by SIGTERM (15) yields 143.
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return 128 + WTERMSIG(status_);
}

std::vector<std::string> Daemon::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Daemon::Output() const {
  std::string all;
  for (const auto& l : Lines()) all += l + "\n";
  return all;
}

int FindLine(const std::vector<std::string>& lines, std::string_view text, int from) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return -1;
}

}  // namespace testsupport
