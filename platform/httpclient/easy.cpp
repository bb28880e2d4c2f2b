#include "platform/httpclient/easy.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/httpclient/admission.hpp"

namespace httpclient {
namespace {

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    x->headDone = false;  // a new answer head: an interim 1xx is followed by the real one
    return len;
  }
  if (line != "\r\n" && line != "\n") return len;
  long status = 0;
  curl_easy_getinfo(x->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;
  x->headDone = true;
  if (x->request.readBodyOnlyOn && status != *x->request.readBodyOnlyOn) {
    x->headOnly = true;
    return 0;  // ends the transfer
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string& body = x->response.body;
  if (body.size() + len > x->request.maxBody) {
    x->tooLarge = true;
    return 0;  // ends the transfer
  }
  // Grown by doubling, but never past the limit: a call in flight holds no more than that.
  if (body.size() + len > body.capacity()) {
    body.reserve(std::min(std::max(body.size() + len, 2 * body.capacity()), x->request.maxBody));
  }
  body.append(data, len);
  return len;
}

// The transfer's connection is open (or a kept one was taken): the next transfer may connect.
int onConnected(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  if (x->admission != nullptr) x->admission->NotConnecting(*x);
  if (x->request.connected) x->request.connected();
  return CURL_PREREQFUNC_OK;
}

// Every address libcurl is about to connect to, after resolution: one that is refused gets
// no socket, and the call fails as a connection that could not be made.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(user);
  const std::optional<net::Endpoint> to = net::EndpointOf(&address->addr, address->addrlen);
  const std::string_view why =
      to ? net::Refusal(*to, x->allowed) : std::string_view("not an IP address");
  if (!why.empty()) {
    x->refused = "destination " + (to ? to->String() : std::string("?")) + " refused: ";
    x->refused += why;
    Count(x->metrics->refused);
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

errors::error URLError(std::string_view url, std::string_view reason) {
  std::string text = "Post \"";
  text += url;
  text += "\": ";
  text += reason;
  return errors::New(std::move(text));
}

SlistPtr JSONHeaders() {
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, "Accept:");  // no header but the content type of our own
  list = curl_slist_append(list, "Expect:");  // the body follows the head at once
  return SlistPtr(list);
}

void Configure(Exchange& x, const Options& options, const curl_slist* headers, bool tls) {
  CURL* e = x.easy.get();
  const Request& r = x.request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, tls ? "https" : "http");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The smallest send buffer (64 KiB by default): bodies are small, and a fan-out holds one
  // per call in flight.
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
  // A quarter of the default receive buffer: answers are small, and each call holds one.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 4096L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The time limit counts the wait for a turn to connect.
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - x.queuedAt);
  curl_easy_setopt(
      e, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::max<std::int64_t>(1, (options.timeout - waited).count())));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idleTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);
}

long Conclude(Exchange& x, CURLcode code) {
  CURL* e = x.easy.get();
  Response& out = x.response;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  long opened = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &opened);
  out.status = x.headDone ? static_cast<int>(status) : 0;
  if (x.headOnly) {
    out.body.clear();
  } else if (x.tooLarge) {
    out.body.clear();
    out.err = URLError(x.request.url,
                       "response body larger than " + std::to_string(x.request.maxBody) + " bytes");
    out.reading = true;
  } else if (code != CURLE_OK && !x.refused.empty()) {
    out.body.clear();
    out.err = URLError(x.request.url, x.refused);
  } else if (code != CURLE_OK) {
    out.body.clear();
    out.err = URLError(x.request.url,
                       x.errbuf[0] != '\0' ? std::string_view(x.errbuf) : curl_easy_strerror(code));
    out.reading = x.headDone;
  }
  return opened;
}

CurlPtr HandlePool::Take() {
  if (spare_.empty()) return CurlPtr(curl_easy_init());
  CurlPtr e = std::move(spare_.back());
  spare_.pop_back();
  return e;
}

void HandlePool::GiveBack(CurlPtr easy) {
  if (spare_.size() >= max_) return;
  CURL* e = easy.get();
  // Nothing of the exchange stays reachable from the idle handle.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, nullptr);
  spare_.push_back(std::move(easy));
}

}  // namespace httpclient
