/*
 * Starts the fake agent program as a child and talks to its control port. The constructor learns
 * that port from the child's first line of standard output and throws unless the line has the
 * expected form. Each Call then opens a fresh connection, sends one request and parses the reply
 * as JSON, throwing on a status outside 2xx. The helper methods are Calls on fixed paths, and Stop
 * ends and reaps the child, also from the destructor.
 */
#pragma once
// Runs tools/fake-agent for a test and drives its control API (see fake-agent --help). The
// test target defines VYR_SOURCE_DIR.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/client.hpp"

extern char** environ;

namespace testsupport {

class FakeAgent {
 public:
  explicit FakeAgent(std::vector<std::string> args) {
    // argv holds pointers into args, so args must outlive posix_spawn.
    args.insert(args.begin(), std::string(VYR_SOURCE_DIR) + "/tools/fake-agent/fake-agent");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child's program; the dup2 copy on fd 1 has no such
    // flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets read return 0 if the child exits before writing a line.
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start fake-agent");
    std::string line;
    // Each byte may wait up to 20 s; a time-out, the end of the stream or a newline ends the line.
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 20000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (!line.starts_with("control 127.0.0.1:")) {
      // A throwing constructor runs no destructor, so the child is stopped here.
      Stop();
      throw std::runtime_error("fake-agent did not start: " + line);
    }
    control_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  ~FakeAgent() { Stop(); }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  void Stop() {
    // pid_ is -1 after a stop, so a second call does nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // One control call; the answer's JSON.
  boost::json::value Call(std::string_view method, std::string_view target,
                          std::string_view body = "") {
    testsupport::Conn conn(control_, std::chrono::seconds(5));
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: control\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    conn.Send(req);
    testsupport::Reply reply = conn.ReadResponse();
    if (reply.status / 100 != 2) {
      throw std::runtime_error("control " + std::string(target) + ": " + reply.statusLine + " " +
                               reply.body);
    }
    return boost::json::parse(reply.body);
  }

  void Set(std::string_view addr, std::string_view kind, std::string_view setting) {
    Call("PUT", "/agents/" + std::string(addr) + "/" + std::string(kind), setting);
  }
  void Reset() { Call("POST", "/reset"); }
  void SetDefault(std::string_view kind, std::string_view setting) {
    Call("PUT", "/default/" + std::string(kind), setting);
  }
  void ForgetRequests() { Call("DELETE", "/requests"); }
  boost::json::array Requests(std::string_view addr) {
    return Call("GET", "/agents/" + std::string(addr) + "/requests").as_array();
  }
  // The bodies of the requests addr received on path, oldest first.
  std::vector<std::string> Bodies(std::string_view addr, std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : Requests(addr)) {
      if (r.at("path").as_string() == path) out.emplace_back(r.at("body").as_string());
    }
    return out;
  }
  // Waits until addr has received count requests on path (or 10 s passed); their bodies.
  std::vector<std::string> AwaitBodies(std::string_view addr, std::string_view path,
                                       std::size_t count) {
    std::vector<std::string> got;
    // At most 500 tries 20 ms apart; the last fetch is returned even when it has fewer than count
    // bodies, so the caller must check the size.
    for (int i = 0; i < 500 && (got = Bodies(addr, path)).size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t control_ = 0;
};

}  // namespace testsupport
