#pragma once
// What the REST tests share: a libcurl client that sends a request-target exactly as given
// (no dot-segment squashing, no default form Content-Type), a server on 127.0.0.1 port 0,
// and a capture of the facade's log lines.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "tests/support/log_capture.hpp"
#include "vyr/shared/clog/clog.hpp"

namespace resttest {

struct Reply {
  CURLcode code = CURLE_OK;  // CURLE_GOT_NOTHING when the server closed without a reply
  int status = 0;
  http::Header header;
  std::string body{};
};

struct Call {
  std::string method = "POST";
  std::string target = "/";
  std::string body{};
  std::vector<std::string> headers{};  // "Name: value"
};

inline std::size_t CollectBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline std::size_t CollectHeader(char* data, std::size_t size, std::size_t n, void* out) {
  auto* header = static_cast<http::Header*>(out);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) *header = http::Header();  // a new response begins
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    header->Add(line.substr(0, colon), value);
  }
  return size * n;
}

inline Reply Fetch(std::uint16_t port, const Call& call) {
  Reply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, call.target.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (call.method != "GET" || !call.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  bool hasType = false;
  for (const std::string& h : call.headers) {
    headers = curl_slist_append(headers, h.c_str());
    hasType = hasType || h.starts_with("Content-Type:");
  }
  if (!hasType) headers = curl_slist_append(headers, "Content-Type:");  // no default form type
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.header);
  reply.code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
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
