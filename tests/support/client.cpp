/*
 * A raw HTTP/1.1 client for tests over loopback TCP. Conn owns one socket and a buffer of received
 * bytes: fill appends to the buffer, ReadResponse takes one response off it by head and
 * Content-Length, and ReadToClose returns all of it up to end of stream. Do sends a Connection:
 * close request built by NewRequest on a fresh Conn and parses everything received with
 * ParseReply. WaitUntilRead reads kernel counters to tell when the server has taken in all that
 * was sent.
 */
#include "tests/support/client.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/text/ascii.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Fills status, statusLine and headers from the head of a reply: its status line and header
// lines, each ended by CRLF, without the empty line that closes them.
void parseHead(std::string_view head, Reply& r) {
  std::size_t eol = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, eol));
  // The code is the three characters after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  r.status = std::stoi(r.statusLine.substr(9, 3));
  // head must end with CRLF, as both callers pass it with the last header's CRLF, so each find
  // succeeds and at reaches the end exactly.
  for (std::size_t at = eol + 2; at < head.size(); at = eol + 2) {
    eol = head.find("\r\n", at);
    const std::string_view line = head.substr(at, eol - at);
    const std::size_t colon = line.find(':');
    // Names are lowercased so Has and Header ignore case; values lose their leading blanks.
    r.headers.emplace(text::Lower(line.substr(0, colon)),
                      text::TrimLeft(line.substr(colon + 1), text::kBlanks));
  }
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t portOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // 0 when the socket has no name or no peer, as when it is not connected.
  return rc == 0 ? ntohs(a.sin_port) : 0;
}

// The bytes received and not yet read by the socket at localPort connected to remotePort,
// from the kernel's table of TCP sockets; -1 when there is no such socket.
long unread(std::uint16_t localPort, std::uint16_t remotePort) {
  // Ports in these tables are hexadecimal, and the field after the colon of tx_queue:rx_queue
  // counts received bytes not yet read.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* f = std::fopen(table, "r");
    if (f == nullptr) continue;
    char line[512];
    long found = -1;
    bool titles = true;  // the first line names the columns
    while (found < 0 && std::fgets(line, sizeof line, f) != nullptr) {
      if (std::exchange(titles, false)) continue;
      unsigned local = 0, remote = 0, state = 0;
      unsigned long rx = 0;
      if (std::sscanf(line, " %*d: %*[0-9A-Fa-f]:%X %*[0-9A-Fa-f]:%X %X %*X:%lX", &local, &remote,
                      &state, &rx) == 4 &&
          local == localPort && remote == remotePort) {
        found = static_cast<long>(rx);
      }
    }
    std::fclose(f);
    if (found >= 0) return found;
  }
  return -1;
}

}  // namespace

bool Reply::Has(std::string_view name) const {
  return headers.contains(text::Lower(name));
}

std::string Reply::Header(std::string_view name) const {
  const auto it = headers.find(text::Lower(name));
  return it == headers.end() ? "" : it->second;
}

Reply ParseReply(const std::string& raw) {
  Reply r;
  const std::size_t end = raw.find("\r\n\r\n");
  // A reply without an HTTP/1.1 status line or without the blank line ending its head comes back
  // with complete unset.
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return r;
  // end+2 keeps the last header's CRLF, which parseHead needs; the body is every byte after the
  // blank line, whatever Content-Length says.
  parseHead(std::string_view(raw).substr(0, end + 2), r);
  r.body = raw.substr(end + 4);
  r.complete = true;
  return r;
}

Conn::Conn(std::uint16_t port, std::chrono::milliseconds retryFor) {
  open();
  // Port 0 leaves the socket open but unconnected, so From can set the source address before
  // Connect.
  if (port != 0) Connect(port, retryFor);
}

Conn::~Conn() {
  Close();
}

void Conn::open() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Each new socket gets the stored patience again, since a replacement socket starts without the
  // receive time-out.
  SetPatience(patience_);
  if (fd_ >= 0 && !from_.empty()) {
    sockaddr_in a = loopback(0);
    inet_pton(AF_INET, from_.c_str(), &a.sin_addr);
    // Port 0 lets the kernel pick the source port on the chosen address.
    bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
}

void Conn::From(std::string ip) {
  from_ = std::move(ip);
  Close();
  open();
}

void Conn::SetPatience(std::chrono::seconds patience) {
  patience_ = patience;
  const timeval tv{.tv_sec = patience.count(), .tv_usec = 0};
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool Conn::Connect(std::uint16_t port, std::chrono::milliseconds retryFor) {
  const sockaddr_in a = loopback(port);
  // Retries every 20 ms until retryFor passes, so a server still starting can be waited for; a
  // zero retryFor tries once.
  const auto giveUp = std::chrono::steady_clock::now() + retryFor;
  for (;;) {
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      connected_ = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    Close();  // a socket whose connect failed is not used again
    std::this_thread::sleep_for(20ms);
    open();
  }
}

bool Conn::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a partial send
    // loops on the rest.
    const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Conn::ShutdownWrite() {
  shutdown(fd_, SHUT_WR);
}

void Conn::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Conn::WaitUntilRead() {
  const std::uint16_t self = portOf(fd_, false), server = portOf(fd_, true);
  const auto giveUp = std::chrono::steady_clock::now() + patience_;
  for (;;) {
    int unsent = -1;  // not yet acknowledged, so perhaps not yet on the server's side
    // unread is looked up from the server's side (its port, facing ours); a missing socket gives
    // -1 and the loop waits until patience runs out.
    if (ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent == 0 && unread(server, self) == 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(1ms);
  }
}

int Conn::fill() {
  char buf[65536];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
  // 1 after appending data, 0 at end of stream, -1 on an error or the receive time-out, with errno
  // left for the caller.
  return n > 0 ? 1 : static_cast<int>(n);
}

std::pair<std::string, bool> Conn::ReadToClose() {
  for (;;) {
    const int r = fill();
    if (r == 0) break;
    // A reset still counts as closed; a time-out or any other error gives false.
    if (r < 0) return {std::exchange(pending_, {}), errno == ECONNRESET};
  }
  return {std::exchange(pending_, {}), true};
}

bool Conn::PeerClosed() {
  auto [rest, closed] = ReadToClose();
  return closed && rest.empty();
}

Reply Conn::ReadResponse(bool head) {
  Reply r;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (fill() <= 0) return r;
  }
  parseHead(std::string_view(pending_).substr(0, end + 2), r);
  pending_.erase(0, end + 4);
  std::size_t len = 0;
  // With head set, as for a HEAD request, Content-Length is not followed by a body, so none is
  // read.
  if (!head && r.Has("Content-Length")) len = std::stoul(r.Header("Content-Length"));
  while (pending_.size() < len) {
    if (fill() <= 0) return r;
  }
  r.body = pending_.substr(0, len);
  // Bytes past this body stay in pending_ for the next ReadResponse.
  pending_.erase(0, len);
  r.complete = true;
  return r;
}

std::string NewRequest(std::string_view method, std::string_view target, std::string_view body,
                       const std::vector<std::string>& headers) {
  // Every request asks the server to close and carries Content-Length, 0 for an empty body.
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  req += "\r\n";
  req += body;
  return req;
}

Reply Do(std::uint16_t port, std::string_view method, std::string_view target,
         std::string_view body, const std::vector<std::string>& headers) {
  Conn conn(port, 6s);
  // Up to 6 seconds to connect, then up to 60 seconds per receive, since Do reads until the server
  // closes.
  conn.SetPatience(60s);
  if (!conn.Connected() || !conn.Send(NewRequest(method, target, body, headers))) return {};
  return ParseReply(conn.ReadToClose().first);
}

std::string PostRequest(std::string_view target, std::string_view body,
                        const std::vector<std::string>& headers) {
  return NewRequest("POST", target, body, headers);
}

Reply Post(std::uint16_t port, std::string_view target, std::string_view body,
           const std::vector<std::string>& headers) {
  return Do(port, "POST", target, body, headers);
}

Listener::Listener(std::uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  // If any step fails port_ stays 0; a port of 0 asks the kernel for a free one, read back by
  // getsockname.
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      listen(fd_, 1) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace testsupport
