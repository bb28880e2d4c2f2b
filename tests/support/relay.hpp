#pragma once
// A TCP relay on 127.0.0.1 in front of a server, for tests of a peer that stops answering:
// while held, it forwards nothing in either direction and drops nothing, as a network that
// swallows packets would (new connections are accepted and get no byte either).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Relay {
 public:
  Relay(std::string targetHost, std::uint16_t targetPort);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t Port() const { return port_; }
  // Stops (true) or resumes (false) forwarding.
  void Hold(bool held) { held_ = held; }
  // Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  void Run();

  std::string host_;
  std::uint16_t targetPort_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> held_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace testsupport
