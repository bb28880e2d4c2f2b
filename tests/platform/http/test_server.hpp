#pragma once
// The http package's tests: a server on 127.0.0.1 with a free port, on a thread of its own.

#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/http/http.hpp"

namespace testsupport {

// A server on 127.0.0.1 with a free port, serving on a thread of its own.
class TestServer {
 public:
  explicit TestServer(http::Handler h, const std::function<void(http::ServerConfig&)>& tweak = {}) {
    http::ServerConfig cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.handler = std::move(h);
    cfg.ioThreads = 2;
    cfg.ErrorLog = [](std::string_view) {};
    if (tweak) tweak(cfg);
    server_ = std::make_unique<http::Server>(std::move(cfg));
    served_ = std::async(std::launch::async, [this] { return server_->ListenAndServe(); }).share();
    port_ = server_->WaitListening();
  }
  ~TestServer() {
    server_->Shutdown();
    served_.wait();
  }

  http::Server& server() { return *server_; }
  std::uint16_t port() const { return port_; }
  std::shared_future<errors::error>& served() { return served_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::shared_future<errors::error> served_;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
