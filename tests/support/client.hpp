#pragma once
// The tests' HTTP/1.1 client over raw sockets on 127.0.0.1: requests go out byte for byte as
// given (so that nothing about them is a client library's choice, malformed ones included),
// replies are parsed by hand, and a test can see when the server has read what it sent.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct Reply {
  int status = 0;          // 0: no status line and header block (refused, reset, time-out)
  bool complete = false;   // the whole body arrived too
  std::string statusLine;  // "HTTP/1.1 200 OK"
  std::map<std::string, std::string> headers;  // names in lower case; a repeat keeps the first
  std::string body;

  bool Has(std::string_view name) const;
  // The value of the header name (any letter case); "" when there is none.
  std::string Header(std::string_view name) const;
};

// A reply read until the server closed: everything after the header block is the body.
Reply ParseReply(const std::string& raw);

// One client connection. Every read gives up after the patience (20 s unless set).
class Conn {
 public:
  // Connects to port, trying again every 20 ms for up to retryFor (a server may still be
  // starting); port 0 makes the socket only, connected later with Connect.
  explicit Conn(std::uint16_t port,
                std::chrono::milliseconds retryFor = std::chrono::milliseconds::zero());
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connect(std::uint16_t port,
               std::chrono::milliseconds retryFor = std::chrono::milliseconds::zero());
  // Connects from this address (another loopback address, such as 127.0.0.2, is another
  // client to the server); call it before Connect, on a Conn made with port 0.
  void From(std::string ip);
  bool Connected() const { return connected_; }
  void SetPatience(std::chrono::seconds patience);

  // False when not every byte went out.
  bool Send(std::string_view data);
  void ShutdownWrite();
  void Close();

  // Waits until the server has read every byte sent so far (it is then working on the
  // request, not waiting for it); false after the patience. Reads the kernel's table of TCP
  // sockets, which shows the bytes the server side has not yet taken.
  bool WaitUntilRead();

  // Everything until the server closes; the flag is false when the patience ran out first.
  std::pair<std::string, bool> ReadToClose();
  // Whether the server closed without sending anything more.
  bool PeerClosed();
  // One reply framed by Content-Length (none for HEAD and bodiless statuses).
  Reply ReadResponse(bool head = false);

 private:
  int fill();
  void open();

  int fd_ = -1;
  bool connected_ = false;
  std::chrono::seconds patience_{20};
  std::string pending_;
  std::string from_;
};

// A request with "Connection: close" and the body's length; headers are whole lines without
// CRLF.
std::string NewRequest(std::string_view method, std::string_view target, std::string_view body,
                       const std::vector<std::string>& headers);
// NewRequest on a connection of its own, read until the server closes. Gives up on a reply
// after 60 s.
Reply Do(std::uint16_t port, std::string_view method, std::string_view target,
         std::string_view body, const std::vector<std::string>& headers);

// NewRequest and Do with POST.
std::string PostRequest(std::string_view target, std::string_view body,
                        const std::vector<std::string>& headers);
Reply Post(std::uint16_t port, std::string_view target, std::string_view body,
           const std::vector<std::string>& headers);

// A socket listening on 127.0.0.1:port (0: a port the kernel picks) that never accepts:
// holds the port so that a server cannot bind it.
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool Listening() const { return port_ != 0; }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
