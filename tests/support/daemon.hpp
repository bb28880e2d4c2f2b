#pragma once
// Runs the real vyr-dashboard binary for end-to-end tests: its own environment, its standard
// output and error captured line by line, signals, exit status.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

class Daemon {
 public:
  // Starts `binary` with `args`, the test process's environment plus `env` (an empty value
  // unsets), in the working directory `dir` (empty: the test's own).
  Daemon(std::string binary, std::map<std::string, std::string> env, std::string dir = "",
         std::vector<std::string> args = {});
  ~Daemon();  // kills the process if it still runs
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits until a line containing `text` has been printed; false on time-out or exit.
  bool WaitForLine(std::string_view text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig) const;
  pid_t Pid() const { return pid_; }
  // Waits for the process to end: its exit status, 128+signal when killed by a signal, or
  // -1 on time-out (the process is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<std::string> Lines() const;
  // Everything printed so far, for failure messages.
  std::string Output() const;

 private:
  void Reader(int fd);

  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// Index of the first line containing `text` at or after `from`, or -1.
int FindLine(const std::vector<std::string>& lines, std::string_view text, int from = 0);

}  // namespace testsupport
