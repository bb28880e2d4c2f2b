#pragma once
// What the REST tests share: calls through the tests' raw client (the request-target and
// headers go out exactly as given), a server on 127.0.0.1 port 0, and a capture of the
// facade's log lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "tests/support/client.hpp"
#include "tests/support/log_capture.hpp"
#include "vyr/shared/clog/clog.hpp"

namespace resttest {

using testsupport::Reply;

struct Call {
  std::string method = "POST";
  std::string target = "/";
  std::string body{};
  std::vector<std::string> headers{};  // "Name: value"
};

// The call on a connection of its own, sent byte for byte as given (see testsupport::Do).
inline Reply Fetch(std::uint16_t port, const Call& call) {
  return testsupport::Do(port, call.method, call.target, call.body, call.headers);
}

// A server on 127.0.0.1 with an ephemeral port; its own complaints are kept for the test.
class TestServer {
 public:
  explicit TestServer(http::Handler handler) {
    http::ServerConfig cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.handler = std::move(handler);
    cfg.ioThreads = 1;
    cfg.ErrorLog = [this](std::string_view msg) {
      std::lock_guard lock(mu_);
      errorLog_.emplace_back(msg);
    };
    server_ = std::make_unique<http::Server>(std::move(cfg));
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    port_ = server_->WaitListening();
  }
  ~TestServer() {
    server_->Shutdown();
    serving_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return port_; }
  Reply Fetch(const Call& call) const { return resttest::Fetch(port_, call); }
  std::vector<std::string> ErrorLog() {
    std::lock_guard lock(mu_);
    return errorLog_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> errorLog_;
};

using testsupport::LogCapture;
using testsupport::LogLine;

}  // namespace resttest
