// The server seen from the outside: real sockets on 127.0.0.1, with the tests' raw client, so
// that a request may be malformed and the timing of each send is the test's.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/exec/exec.hpp"
#include "platform/http/http.hpp"
#include "tests/platform/exec/exec_testing.hpp"
#include "tests/platform/http/test_server.hpp"
#include "tests/support/client.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Conn;
using testsupport::Reply;
using testsupport::TestServer;

// A generous cap on every wait, so a broken server fails a test instead of hanging it (the
// client connections' reads wait as long).
constexpr auto kPatience = 20s;

// Builds an HTTP/1.1 request head with a fixed "Host: t" line, then the extra header lines (each
// must end in CRLF), then the blank line. No body is added; callers append one. For example,
// echoRequest("GET", "/") gives "GET / HTTP/1.1\r\nHost: t\r\n\r\n".
std::string echoRequest(std::string_view method, std::string_view path,
                        std::string_view extra = "") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extra) + "\r\n";
}

// "Mon, 02 Jan 2006 15:04:05 GMT": A upper, a lower, 0 digit, the rest literal.
bool isHTTPDate(std::string_view s) {
  constexpr std::string_view shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  // The length must match exactly (29 characters), so a day written without its leading zero
  // fails.
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The cast to unsigned char keeps the ctype functions defined for bytes above 0x7F. Any shape
    // character other than A, a or 0 must match literally.
    const bool ok = shape[i] == 'A'   ? std::isupper(static_cast<unsigned char>(c))
                    : shape[i] == 'a' ? std::islower(static_cast<unsigned char>(c))
                    : shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(c))
                                      : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Handlers may run on other threads, so each request's context is collected under mu. The reply
// joins the parsed request fields with '|'.
TEST(Server, RoundTripAndKeepAlive) {
  std::mutex mu;
  std::vector<context::Ctx> contexts;
  TestServer srv([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      contexts.push_back(r.Context());
    }
    w.Header().Set("X-Remote", r.RemoteAddr);
    w.WriteHeader(http::StatusCreated);
    // The eighth field checks whether Host is still in r.Header; the expected reply has it empty,
    // so the server moves Host into r.Host.
    w.Write(r.Method + "|" + r.Path + "|" + r.RawPath + "|" + r.RawQuery + "|" + r.Proto + "|" +
            r.Host + "|" + r.Header.Get("x-test") + "|" + (r.Header.Has("Host") ? "host" : "") +
            "|" + std::to_string(r.ContentLength) + "|" + r.Body);
  });
  const std::string host = "127.0.0.1:" + std::to_string(srv.port());
  Conn conn(srv.port());
  // The path contains "%20". The test expects Path decoded, RawPath kept as sent, and RawQuery
  // left undecoded ("%2F" stays).
  ASSERT_TRUE(conn.Send("POST /a%20b/c?x=1&y=%2F HTTP/1.1\r\nHost: " + host +
                        "\r\nX-Test: from the client\r\nContent-Length: 7\r\n\r\npayload"));
  const Reply first = conn.ReadResponse();
  ASSERT_TRUE(first.complete);
  EXPECT_EQ(first.status, 201);
  const std::string want =
      "POST|/a b/c|/a%20b/c|x=1&y=%2F|HTTP/1.1|" + host + "|from the client||7|payload";
  EXPECT_EQ(first.body, want);
  // The handler sets none of these itself. The server adds Content-Length from the buffered body,
  // a sniffed Content-Type and a Date.
  EXPECT_EQ(first.Header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(first.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(isHTTPDate(first.Header("Date"))) << first.Header("Date");
  EXPECT_TRUE(first.Header("X-Remote").starts_with("127.0.0.1:"));
  // A kept-alive HTTP/1.1 response carries no Connection header.
  EXPECT_FALSE(first.Has("Connection"));

  // The same connection serves the next request.
  ASSERT_TRUE(conn.Send("POST /again HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n"));
  const Reply second = conn.ReadResponse();
  ASSERT_TRUE(second.complete);
  EXPECT_EQ(second.status, 201);
  // An identical X-Remote, which includes the client port, shows the second request came over the
  // same TCP connection.
  EXPECT_EQ(second.Header("X-Remote"), first.Header("X-Remote"));

  // Locked again because handler threads wrote contexts under mu.
  std::lock_guard lock(mu);
  ASSERT_EQ(contexts.size(), 2u);
  for (const auto& ctx : contexts) {
    // WaitFor returns true once the context has ended, so every request's context must be over by
    // the time its response has arrived.
    EXPECT_TRUE(ctx->WaitFor(kPatience)) << "a request context outlived its response";
  }
}

// Each case runs its handler on a fresh connection and checks the status line, headers and body.
// It then either expects the server to close or proves keep-alive with a /probe request. The
// expectations also cover these cases: status 599 gets the reason "status code 599"; HEAD reports
// Content-Length 5 but sends no body; HTTP/1.0 closes unless the client asked for keep-alive,
// which is then echoed.
TEST(Server, ResponseFraming) {
  struct Case {
    std::string name;
    std::function<void(http::ResponseWriter&)> handle;
    std::string request;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;  // "" value: must be absent
    std::string body;
    // Whether the server must close the connection after this response.
    bool closes = false;
  } cases[] = {
      {"nothing written",
       [](auto&) {},
       echoRequest("GET", "/"),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "0"}, {"Content-Type", ""}},
       ""},
      {"no content",
       [](auto& w) {
         // A 204 response forbids a body, so this Write is discarded and no Content-Length is
         // sent.
         w.WriteHeader(204);
         w.Write("dropped");
       },
       echoRequest("GET", "/"),
       "HTTP/1.1 204 No Content",
       {{"Content-Length", ""}},
       ""},
      {"not modified",
       [](auto& w) { w.WriteHeader(304); },
       echoRequest("GET", "/"),
       "HTTP/1.1 304 Not Modified",
       {{"Content-Length", ""}},
       ""},
      {"json sniffed as text",
       [](auto& w) { w.Write("{\"a\":1}"); },
       echoRequest("GET", "/"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "7"}},
       "{\"a\":1}"},
      {"own content type",
       [](auto& w) {
         // A Content-Type set by the handler is kept; sniffing applies only when none is set.
         w.Header().Set("Content-Type", "application/json");
         w.Write("{}");
       },
       echoRequest("GET", "/"),
       "HTTP/1.1 200 OK",
       {{"Content-Type", "application/json"}},
       "{}"},
      {"head",
       [](auto& w) { w.Write("hello"); },
       echoRequest("HEAD", "/"),
       "HTTP/1.1 200 OK",
       {{"Content-Length", "5"}},
       ""},
      {"http.Error",
       [](auto& w) {
         w.Header().Set("Content-Type", "application/json");
         http::Error(w, "boom", 500);
       },
       echoRequest("GET", "/"),
       "HTTP/1.1 500 Internal Server Error",
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Length", "5"}},
       "boom\n"},
      {"unknown status",
       [](auto& w) { w.WriteHeader(599); },
       echoRequest("GET", "/"),
       "HTTP/1.1 599 status code 599",
       {},
       ""},
      {"client asks to close",
       [](auto& w) { w.Write("x"); },
       echoRequest("GET", "/", "Connection: close\r\n"),
       "HTTP/1.1 200 OK",
       {{"Connection", "close"}},
       "x",
       true},
      {"handler asks to close",
       [](auto& w) { w.Header().Set("Connection", "close"); },
       echoRequest("GET", "/"),
       "HTTP/1.1 200 OK",
       {{"Connection", "close"}},
       "",
       true},
      {"HTTP/1.0",
       [](auto& w) { w.Write("x"); },
       "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK",
       {{"Connection", ""}},
       "x",
       true},
      {"HTTP/1.0 keep-alive",
       [](auto& w) { w.Write("x"); },
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK",
       {{"Connection", "keep-alive"}},
       "x"},
  };
  std::mutex mu;
  // The handler for the current case, swapped between cases under mu and called under the same
  // lock.
  std::function<void(http::ResponseWriter&)> current;
  TestServer srv([&](http::ResponseWriter& w, http::Request& r) {
    // /probe is answered before taking the lock, so the keep-alive check works whatever the
    // current case is.
    if (r.Path == "/probe") return w.Write("probe");
    std::lock_guard lock(mu);
    current(w);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      current = c.handle;
    }
    Conn conn(srv.port());
    conn.Send(c.request);
    // true tells the reader not to expect a body despite Content-Length, because a HEAD response
    // has none.
    const Reply r = conn.ReadResponse(c.request.starts_with("HEAD"));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.statusLine, c.statusLine);
    // Every response carries a Date, including 204 and 304.
    EXPECT_TRUE(r.Has("Date"));
    for (const auto& [key, value] : c.headers) {
      if (value.empty()) {
        EXPECT_FALSE(r.Has(key)) << key;
      } else {
        EXPECT_EQ(r.Header(key), value) << key;
      }
    }
    EXPECT_EQ(r.body, c.body);
    if (c.closes) {
      EXPECT_TRUE(conn.PeerClosed());
    } else {
      // A second request on the same socket must be answered, or the connection was not kept
      // alive.
      conn.Send(echoRequest("GET", "/probe"));
      EXPECT_EQ(conn.ReadResponse().body, "probe") << "connection not kept alive";
    }
  }
}

TEST(Server, PipelinedRequestsAnsweredInOrder) {
  TestServer srv([](http::ResponseWriter& w, http::Request& r) {
    // /1 is delayed so that a server handling pipelined requests concurrently would reply to /2
    // first.
    if (r.Path == "/1") std::this_thread::sleep_for(100ms);  // let /2 overtake if it could
    w.Write(r.Path + ":" + r.Body);
  });
  Conn conn(srv.port());
  // All three requests leave in one send. /3 has a chunked body whose single 3-byte chunk "abc" is
  // followed by the zero-length last chunk.
  conn.Send(echoRequest("POST", "/1", "Content-Length: 5\r\n") + "hello" +
            echoRequest("GET", "/2") + echoRequest("POST", "/3", "Transfer-Encoding: chunked\r\n") +
            "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(conn.ReadResponse().body, "/1:hello");
  EXPECT_EQ(conn.ReadResponse().body, "/2:");
  EXPECT_EQ(conn.ReadResponse().body, "/3:abc");
}

TEST(Server, RefusesWhatItCannotServe) {
  // Every refusal ends with these headers, then the reason as the body, with no trailing newline
  // and no Content-Length.
  const std::string plain =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // A single value of 1 MiB + 64 KiB, beyond the 1 MiB + 4 KiB bound on the header block.
  const std::string bigHeader =
      "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string((1 << 20) + (64 << 10), 'a') +
      "\r\n\r\n";
  // With MaxBodyBytes at 1024, both a declared length of 2048 and a chunk of 0x800 = 2048 bytes
  // are refused. A throwing handler gets no reply at all, only a closed connection.
  struct Case {
    std::string name, request, reply;
  } cases[] = {
      {"header block over 1 MiB", bigHeader,
       "HTTP/1.1 431 Request Header Fields Too Large" + plain +
           "431 Request Header Fields Too Large"},
      {"declared body too large",
       echoRequest("POST", "/", "Content-Length: 2048\r\n") + std::string(2048, 'b'),
       "HTTP/1.1 413 Request Entity Too Large" + plain + "413 Request Entity Too Large"},
      {"chunked body too large",
       echoRequest("POST", "/", "Transfer-Encoding: chunked\r\n") + "800\r\n" +
           std::string(2048, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large" + plain + "413 Request Entity Too Large"},
      {"garbage", "\x16\x03\x01\x02\x00 hello\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + plain + "400 Bad Request"},
      {"bad escape in path", echoRequest("GET", "/a%zz"),
       "HTTP/1.1 400 Bad Request" + plain + "400 Bad Request"},
      {"two Host headers", echoRequest("GET", "/", "Host: u\r\n"),
       "HTTP/1.1 400 Bad Request" + plain + "400 Bad Request"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header" + plain +
           "400 Bad Request: missing required Host header"},
      {"bad Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header" + plain +
           "400 Bad Request: malformed Host header"},
      {"HTTP/2.0 framing", "GET / HTTP/2.0\r\nHost: t\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + plain +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {"handler throws", echoRequest("GET", "/throw"), ""},
  };
  // Counts handlers that ran to completion. It must stay 0: no refused request reaches a handler,
  // and the throwing one never increments.
  std::atomic<int> served{0};
  TestServer srv(
      [&](http::ResponseWriter&, http::Request& r) {
        if (r.Path == "/throw") throw std::runtime_error("boom");
        ++served;
      },
      [](http::ServerConfig& cfg) { cfg.MaxBodyBytes = 1024; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port());
    conn.Send(c.request);
    // Half-closing lets the server see end of input; ReadToClose then gathers everything until the
    // server closes.
    conn.ShutdownWrite();
    auto [reply, closed] = conn.ReadToClose();
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply, c.reply);
  }
  EXPECT_EQ(served, 0);
}

// The header block is bounded as a whole (1 MiB plus 4 KiB of slack), never per field.
TEST(Server, HeaderSizes) {
  struct Case {
    std::string name;
    std::size_t fields, fieldBytes;
    int code;
  } cases[] = {
      {"64 KiB - 1 in one field", 1, (64 << 10) - 1, 200},
      {"64 KiB in one field", 1, 64 << 10, 200},
      {"70 KB in one field", 1, 70'000, 200},
      {"900 KiB in one field", 1, 900 << 10, 200},
      {"900 KiB over many fields", 900, 1 << 10, 200},
      {"2 MiB in one field", 1, 2 << 20, 431},
      {"2 MiB over many fields", 2048, 1 << 10, 431},
  };
  // Replies with the number of header keys and the total bytes of the X-Big* values. Host is not
  // in r.Header, so the key count equals the number of fields sent.
  TestServer srv([](http::ResponseWriter& w, http::Request& r) {
    std::size_t total = 0;
    for (const auto& [key, values] : r.Header) {
      if (!key.starts_with("X-Big")) continue;
      for (const auto& v : values) total += v.size();
    }
    w.Write(std::to_string(r.Header.size()) + " " + std::to_string(total));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string extra;
    for (std::size_t i = 0; i < c.fields; ++i) {
      extra += "X-Big" + std::to_string(i) + ": " + std::string(c.fieldBytes, 'a') + "\r\n";
    }
    Conn conn(srv.port());
    conn.Send(echoRequest("GET", "/", extra));
    const Reply resp = conn.ReadResponse();
    ASSERT_TRUE(resp.complete);
    EXPECT_EQ(resp.status, c.code);
    // For example, 900 fields of 1024 bytes must give "900 921600".
    if (c.code == 200) {
      EXPECT_EQ(resp.body,
                std::to_string(c.fields) + " " + std::to_string(c.fields * c.fieldBytes));
    }
  }
  // The server is still there for the next client.
  Conn after(srv.port());
  // The server must still serve after the 431 refusals above.
  after.Send(echoRequest("GET", "/"));
  EXPECT_EQ(after.ReadResponse().status, 200);
}

// Out of descriptors, the accept loop backs off (it neither spins nor stops) and serves the
// waiting client once descriptors are free again.
TEST(Server, AcceptBacksOffWhileDescriptorsRunOut) {
  std::mutex mu;
  std::vector<std::string> lines;
  TestServer srv([](http::ResponseWriter& w, http::Request&) { w.Write("served"); },
                 [&](http::ServerConfig& cfg) {
                   cfg.ErrorLog = [&](std::string_view line) {
                     std::lock_guard lock(mu);
                     lines.emplace_back(line);
                   };
                 });
  // Conn(0) creates the client socket without connecting it, so the socket holds its descriptor
  // before the limit is reached.
  Conn client(0);  // a socket made before the descriptors run out; connected below

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  // The highest open descriptor, read from /proc/self/fd, sets the new soft limit 16 above it.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> spent;
  // dup until it fails, filling every remaining slot so the server's accept gets none.
  for (int fd; (fd = ::dup(0)) >= 0;) spent.push_back(fd);
  // EMFILE confirms the loop stopped at the descriptor limit and not for another reason.
  ASSERT_EQ(errno, EMFILE);

  // connect completes in the kernel's listen queue. Only accept needs a descriptor in this
  // process, so accept is what fails.
  EXPECT_TRUE(client.Connect(srv.port()));  // the kernel completes it; accept cannot
  // Counts logged lines containing "http: Accept error".
  const auto failures = [&] {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("http: Accept error") != std::string::npos;
    });
  };
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  // Polls for up to kPatience for the first logged failure.
  while (failures() == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(failures(), 1);
  // A second of backing off from the first failure: a loop that spins fails thousands of times.
  std::this_thread::sleep_for(1s);
  EXPECT_LE(failures(), 15) << "the accept loop spins";

  // Frees the descriptors and restores the limit; the queued connection must then be accepted and
  // served.
  for (int fd : spent) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  client.Send(echoRequest("GET", "/"));
  const Reply resp = client.ReadResponse();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "served");
}

TEST(Server, ExpectContinue) {
  TestServer srv([](http::ResponseWriter& w, http::Request& r) { w.Write(r.Body); });
  Conn conn(srv.port());
  // Only the head is sent. The server must answer 100 Continue before the body arrives.
  conn.Send(echoRequest("POST", "/", "Content-Length: 5\r\nExpect: 100-continue\r\n"));
  // true because an interim 100 response has no body; it has no headers either.
  const Reply interim = conn.ReadResponse(true);
  EXPECT_EQ(interim.statusLine, "HTTP/1.1 100 Continue");
  EXPECT_TRUE(interim.headers.empty());
  conn.Send("hello");
  EXPECT_EQ(conn.ReadResponse().body, "hello");
}

// Each case must end with the server closing the connection without writing anything. ReadTimeout
// bounds reading a request; IdleTimeout bounds waiting for the next one after a response.
TEST(Server, TimeoutsCloseSilently) {
  struct Case {
    std::string name;
    std::string send;    // sent, then the client waits
    bool completeFirst;  // a whole request goes first (idle time-out)
  } cases[] = {
      {"nothing sent", "", false},
      {"half a header", "GET / HTTP/1.1\r\nHost: t\r\n", false},
      {"short body", echoRequest("POST", "/", "Content-Length: 10\r\n") + "abc", false},
      {"idle after a response", "", true},
      {"half a second request", "GET / HTTP/1.1\r\n", true},
  };
  std::atomic<int> served{0};
  TestServer srv([&](http::ResponseWriter&, http::Request&) { ++served; },
                 [](http::ServerConfig& cfg) {
                   cfg.ReadTimeout = 300ms;
                   cfg.IdleTimeout = 200ms;
                 });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port());
    if (c.completeFirst) {
      conn.Send(echoRequest("GET", "/"));
      EXPECT_EQ(conn.ReadResponse().status, 200);
    }
    conn.Send(c.send);
    auto [rest, closed] = conn.ReadToClose();
    EXPECT_TRUE(closed);
    EXPECT_EQ(rest, "");
  }
  // Only the two requests completed before the timed-out sends (the completeFirst cases) reach the
  // handler.
  EXPECT_EQ(served, 2);
}

// The context is made when first asked for; asked for only after the response has gone,
// it is already over.
TEST(Server, RequestContextAskedForLateHasEnded) {
  std::promise<http::Request> kept;
  TestServer srv([&](http::ResponseWriter& w, http::Request& r) {
    // set_value stores a copy. The handler never asks for the context, so it is first created on
    // that copy after the response.
    kept.set_value(r);
    w.Write("ok");
  });
  Conn conn(srv.port());
  conn.Send(echoRequest("GET", "/"));
  ASSERT_EQ(conn.ReadResponse().body, "ok");
  const http::Request r = kept.get_future().get();
  // The context is already over and reports Canceled.
  ASSERT_TRUE(r.Context()->WaitFor(kPatience));
  EXPECT_EQ(r.Context()->Err(), context::Canceled());
  // Repeated calls return equal contexts rather than a new one each time.
  EXPECT_EQ(r.Context(), r.Context());
}

TEST(Server, RequestContextEndsWhenTheConnectionDoes) {
  struct Case {
    std::string name;
    // Both ways must cancel the context of the handler blocked in WaitFor.
    bool clientHangsUp;  // else the write time-out cuts the connection
  } cases[] = {{"client hangs up", true}, {"write time-out", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> entered;
    std::promise<std::string> ended;
    TestServer srv(
        [&](http::ResponseWriter& w, http::Request& r) {
          // Signals that the handler is running, so the client closes only after the request is in
          // the handler.
          entered.set_value();
          const bool done = r.Context()->WaitFor(kPatience);
          ended.set_value(done ? errors::Text(r.Context()->Err()) : "still running");
          w.Write("late");
        },
        [&](http::ServerConfig& cfg) {
          if (!c.clientHangsUp) cfg.WriteTimeout = 200ms;
        });
    Conn conn(srv.port());
    conn.Send(echoRequest("GET", "/wait"));
    ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
    if (c.clientHangsUp) conn.Close();
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), "context canceled");
    if (!c.clientHangsUp) {
      // With the write time-out, the "late" reply must never reach the client; the connection
      // closes empty.
      auto [reply, closed] = conn.ReadToClose();
      EXPECT_TRUE(closed);
      EXPECT_EQ(reply, "");
    }
  }
}

// Requests the config picks run their handler on the network thread: they are answered
// while every executor thread is blocked. The others still wait for an executor thread.
TEST(Server, InlineRequestsSkipTheExecutor) {
  auto threadName = [] {
    // The 16-byte buffer holds a Linux thread name and its terminating NUL.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  std::mutex mu;
  std::map<std::string, std::string> ranOn;  // path -> thread name
  TestServer srv(
      [&](http::ResponseWriter& w, http::Request& r) {
        {
          std::lock_guard lock(mu);
          ranOn[r.Path] = threadName();
        }
        w.Write(r.Path);
      },
      [](http::ServerConfig& cfg) {
        cfg.Inline = [](const http::Request& r) { return r.Path == "/inline"; };
      });

  // Two executor threads are held busy; ReleaseOne below frees one so the queued request can run.
  exectest::Saturation full(2);
  Conn waiting(srv.port());
  waiting.Send(echoRequest("GET", "/blocking"));
  // Polls for up to 2000 × 10 ms = 20 s until /blocking shows up in the executor's queue.
  for (int i = 0; i < 2000 && exec::CurrentStats().queued == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(exec::CurrentStats().queued, 1u) << "the handler did not wait for the executor";

  Conn fast(srv.port());
  // The inline request is answered three times on one connection while /blocking still waits.
  for (int i = 0; i < 3; ++i) {
    fast.Send(echoRequest("GET", "/inline"));
    EXPECT_EQ(fast.ReadResponse().body, "/inline");
  }
  full.ReleaseOne();
  EXPECT_EQ(waiting.ReadResponse().body, "/blocking");

  std::lock_guard lock(mu);
  // "http" and "exec" are the thread names expected for the network thread and an executor worker.
  EXPECT_EQ(ranOn["/inline"], "http");
  EXPECT_EQ(ranOn["/blocking"], "exec");
}

// A connection whose requests run on the executor is served by a worker thread between
// requests, and goes back to its event loop when it falls quiet: whatever the timing of the
// next request, it is answered, and a hang-up still ends the running request's context.
TEST(Server, ConnectionBetweenBlockingRequests) {
  std::promise<void> entered;
  std::promise<std::string> ended;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer srv(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.Path == "/wait") {
          entered.set_value();
          const bool done = r.Context()->WaitFor(kPatience);
          ended.set_value(done ? errors::Text(r.Context()->Err()) : "still running");
          return;
        }
        if (r.Path == "/held") released.wait();
        w.Write(r.Path + ":" + r.Body);
      },
      [](http::ServerConfig& cfg) {
        cfg.Inline = [](const http::Request& r) { return r.Path == "/inline"; };
      });
  Conn conn(srv.port());
  // The header line declaring the 5-byte "hello", which is always sent by a separate Send after
  // the head.
  const std::string body = "Content-Length: 5\r\n";
  struct Step {
    std::string name, path;
    std::chrono::milliseconds pause;  // before the request
    bool split;                       // head and body sent 30 ms apart
  } steps[] = {
      {"first", "/a", 0ms, false},
      {"at once", "/b", 0ms, false},
      {"after a quiet spell", "/c", 80ms, false},
      {"in two parts", "/d", 0ms, true},
      {"inline in between", "/inline", 0ms, false},
      {"split after a pause", "/e", 80ms, true},
  };
  // An 80 ms pause lets the connection fall quiet before the request. A split request sends the
  // body 30 ms after the head, so the body may arrive on either side of a hand-over.
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    std::this_thread::sleep_for(st.pause);
    conn.Send(echoRequest("POST", st.path, body));
    if (st.split) std::this_thread::sleep_for(30ms);
    conn.Send("hello");
    EXPECT_EQ(conn.ReadResponse().body, st.path + ":hello");
  }
  // The next request sent while the previous one still runs waits its turn.
  conn.Send(echoRequest("POST", "/held", body) + "hello");
  std::this_thread::sleep_for(30ms);
  conn.Send(echoRequest("POST", "/after", body) + "hello");
  std::this_thread::sleep_for(30ms);
  release.set_value();
  EXPECT_EQ(conn.ReadResponse().body, "/held:hello");
  EXPECT_EQ(conn.ReadResponse().body, "/after:hello");
  // A hang-up while a request runs on the kept connection ends its context.
  conn.Send(echoRequest("GET", "/wait"));
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
  conn.Close();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), "context canceled");
}

// Many clients at once, each ending its connection at another moment: before its request is
// whole, while the handler runs, right after the reply, between pipelined requests. Hang-ups
// race handler completions, replies and the hand-over of connections between worker threads
// and event loops; every handler ends, and the server serves on.
TEST(Server, HangUpsRacingCompletions) {
  std::atomic<int> started{0}, finished{0};
  TestServer srv(
      [&](http::ResponseWriter& w, http::Request& r) {
        ++started;
        // A wait of 0 to 2999 µs derived from the body, so handlers finish at scattered moments.
        // WaitFor returns early if the connection's end cancels the context.
        const auto wait = std::chrono::microseconds(std::hash<std::string>{}(r.Body) % 3000);
        (void)r.Context()->WaitFor(wait);
        w.Write(r.Body);
        ++finished;
      },
      [](http::ServerConfig& cfg) {
        cfg.Inline = [](const http::Request& r) { return r.Path == "/inline"; };
      });
  // 16 clients × 150 rounds gives 2400 connections.
  constexpr int kClients = 16, kRounds = 150;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string body = std::to_string(c * kRounds + i);
        // Every seventh round is an inline request.
        const std::string path = i % 7 == 0 ? "/inline" : "/work";
        const std::string request =
            echoRequest("POST", path, "Content-Length: " + std::to_string(body.size()) + "\r\n") +
            body;
        Conn conn(srv.port());
        // i % 5 picks how the client ends its connection.
        switch (i % 5) {
          case 0:  // a whole exchange
            conn.Send(request);
            if (conn.ReadResponse().body == body) ++answered;
            break;
          case 1:  // gone before the body is complete
            // The last body byte is withheld, so the request never becomes complete.
            conn.Send(request.substr(0, request.size() - 1));
            break;
          case 2:  // gone while the handler runs
            conn.Send(request);
            // Leaves after 0 to 1999 µs, whether or not the handler has finished.
            std::this_thread::sleep_for(std::chrono::microseconds(i * 37 % 2000));
            break;
          case 3:  // the end of its stream right after the request
            conn.Send(request);
            conn.ShutdownWrite();
            if (conn.ReadResponse().body == body) ++answered;
            break;
          default:  // two pipelined, gone after the first reply
            conn.Send(request + request);
            if (conn.ReadResponse().body == body) ++answered;
            break;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  // Cases 0, 3 and 4 read a reply: 90 of each client's 150 rounds, 1440 in all. The bound equals
  // that count, so every one of those replies must arrive intact.
  EXPECT_GE(answered, kClients * kRounds * 3 / 5);
  Conn last(srv.port());
  last.Send(echoRequest("POST", "/work", "Content-Length: 4\r\n") + "last");
  EXPECT_EQ(last.ReadResponse().body, "last");
  // Polls for up to 2 s for handlers still running; the final check means none is stuck.
  for (int i = 0; i < 200 && finished != started; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), started.load());
}

TEST(Server, GracefulShutdown) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  TestServer srv([&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/slow") {
      entered.set_value();
      released.wait();
      w.Write("done");
      return;
    }
    w.Write("ok");
  });
  Conn idle(srv.port());
  idle.Send(echoRequest("GET", "/fast"));
  ASSERT_EQ(idle.ReadResponse().body, "ok");
  Conn busy(srv.port());
  busy.Send(echoRequest("GET", "/slow"));
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

  // Shutdown runs on its own thread because it returns only after the in-progress /slow request
  // has finished.
  auto shutdown = std::async(std::launch::async, [&] { srv.server().Shutdown(); });
  // ListenAndServe returns ErrServerClosed as soon as the listener closes, while Shutdown is still
  // waiting.
  ASSERT_EQ(srv.served().wait_for(kPatience), std::future_status::ready)
      << "ListenAndServe must return once the listener is closed";
  EXPECT_EQ(srv.served().get(), http::ErrServerClosed());
  EXPECT_EQ(errors::Text(http::ErrServerClosed()), "http: Server closed");
  // The idle connection is closed, and new connections are refused.
  EXPECT_TRUE(idle.PeerClosed()) << "an idle connection stays open during shutdown";
  EXPECT_FALSE(Conn(srv.port()).Connected()) << "a new connection was accepted";
  // Shutdown must still be waiting after 50 ms, because /slow is still blocked.
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout)
      << "Shutdown returned while a request was in progress";

  release.set_value();
  ASSERT_EQ(shutdown.wait_for(kPatience), std::future_status::ready);
  // The network threads are gone, so the whole reply must already be in our socket.
  const Reply r = busy.ReadResponse();
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.body, "done");
  // A response finished during shutdown carries Connection: close, then the server closes.
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(busy.PeerClosed());
}

TEST(Server, ShutdownBeforeServing) {
  http::ServerConfig cfg;
  cfg.Addr = "127.0.0.1:0";
  http::Server s(cfg);
  // Shutdown before ListenAndServe makes the latter return ErrServerClosed at once, with
  // WaitListening giving 0. A second Shutdown must also return.
  s.Shutdown();
  EXPECT_EQ(s.ListenAndServe(), http::ErrServerClosed());
  EXPECT_EQ(s.WaitListening(), 0);
  s.Shutdown();
}

TEST(Server, ListenErrorsReadAsGo) {
  // Holds a port so that binding it again fails.
  TestServer taken([](http::ResponseWriter&, http::Request&) {});
  const std::string port = std::to_string(taken.port());
  // ":port" binds every interface and collides too. A missing port and a port above 65535 fail
  // before any bind.
  struct Case {
    std::string addr, err;
  } cases[] = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {":" + port, "listen tcp :" + port + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
  };
  for (const auto& c : cases) {
    http::ServerConfig cfg;
    cfg.Addr = c.addr;
    http::Server s(cfg);
    EXPECT_EQ(errors::Text(s.ListenAndServe()), c.err) << c.addr;
    // After a failed listen, WaitListening gives 0.
    EXPECT_EQ(s.WaitListening(), 0);
  }
}

}  // namespace
