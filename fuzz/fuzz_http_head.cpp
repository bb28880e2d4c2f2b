// The bytes of one client connection as the server's session reads them: a RequestParser per
// request with the session's limits, fed what has arrived so far, then the checks the session
// runs on a parsed head (request-target, fields into the Header, Host), the router, and the
// reply as the server frames it. Pipelined requests follow one another while the connection
// stays open.
//
// The same bytes are read twice: in the pieces the input chooses, and in one piece. How TCP
// splits a request must not change what the server reads from it.
//
// Input: one control byte, then as many piece lengths as it asks for, then the stream.
//   bits 0-2  number of pieces before the rest of the stream (each length byte + 1 bytes)
//   bit 3     small limits (header 256 bytes, body 64 bytes) instead of the server's own,
//             so that short inputs reach the 431 and 413 paths too
//   bit 4     the parser eager while reading a body (Beast's reads set it; the session's own
//             parsing of buffered bytes does not)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "platform/http/form.hpp"
#include "platform/http/http.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/wire.hpp"
#include "vyr/microservices/common/api/rest/router.hpp"

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_http_head: %s\n", what);
  std::abort();
}

std::vector<rest::Route> routes() {
  const auto noContent = [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(http::StatusNoContent);
  };
  return {
      {"Alive", "POST", "/api/v1/dashboard/isalive", noContent, true},
      {"Slash", "GET", "/x/", noContent},
      {"Form", "POST", "/form",
       [](http::ResponseWriter& w, http::Request& r) {
         const http::Form form = http::ParseRequestForm(r);
         w.Header().Set("Content-Type", "text/plain");
         w.Write(form.Get("timeout"));
       }},
  };
}

const http::Handler& router() {
  static const auto* h = new http::Handler(rest::NewRouter(routes()));
  return *h;
}

const http::InlineFunc& inlineRequests() {
  static const auto* f = new http::InlineFunc(rest::InlineRequests(routes()));
  return *f;
}

struct Limits {
  std::uint32_t header;
  std::uint64_t body;
};

// One request as the parser gave it, or the error that ended the connection.
struct Message {
  std::size_t offset = 0;  // where it starts in the stream
  error_code ec;           // set when the connection ends here
  bool headerDone = false;
  std::string method, target;
  unsigned version = 0;
  std::vector<http::wire::RequestParser::Field> fields;
  std::string body;
  bool keepAlive = false, chunked = false;
  std::optional<std::uint64_t> contentLength;

  bool operator==(const Message& o) const {
    if (offset != o.offset || ec != o.ec || headerDone != o.headerDone || method != o.method ||
        target != o.target || version != o.version || fields.size() != o.fields.size() ||
        body != o.body || keepAlive != o.keepAlive || chunked != o.chunked ||
        contentLength != o.contentLength)
      return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].host != o.fields[i].host || fields[i].name != o.fields[i].name ||
          fields[i].value != o.fields[i].value)
        return false;
    }
    return true;
  }
};

// What the session does with a parsed head and, when it came whole, with the request; false
// when it closes the connection after this request.
bool serve(const Message& m) {
  http::Request r;
  r.Method = m.method;
  r.Target = m.target;
  r.ProtoMajor = static_cast<int>(m.version / 10);
  r.ProtoMinor = static_cast<int>(m.version % 10);
  if (http::wire::ParseTarget(r.Method, r.Target, r)) return false;
  std::string_view host;
  std::size_t hosts = 0;
  for (const auto& f : m.fields) {
    if (f.host) {
      if (hosts++ == 0) host = f.value;
    } else {
      r.Header.Add(f.name, f.value);
      check(!r.Header.Values(f.name).empty(),
            "a field added to the header is not found by its name");
    }
  }
  if (hosts > 1) return false;
  if (m.version >= 11 && hosts == 0 && r.Method != "CONNECT") return false;
  if (hosts == 1 && !http::wire::ValidHostHeader(host)) return false;
  if (r.Host.empty() && hosts > 0) r.Host = std::string(host);

  const auto& expect = r.Header.Values("Expect");
  if (!http::wire::HasToken(expect, "100-continue") && !expect.empty() && !expect.front().empty()) {
    return false;  // 417, and the connection closes
  }
  if (m.ec) return false;  // 413 or 400 for the body, or the stream ended inside it

  r.Body = m.body;
  r.ContentLength = m.chunked ? -1 : static_cast<std::int64_t>(r.Body.size());
  if (m.contentLength && !m.chunked) check(*m.contentLength == r.Body.size(), "body length");
  (void)inlineRequests()(r);
  http::ResponseRecorder rec([](std::string_view) {});
  router()(rec, r);
  const http::wire::Reply reply = http::wire::BuildReply(
      rec, {.protoMinor = r.ProtoMinor, .head = r.Method == "HEAD", .keepAlive = m.keepAlive});
  check(reply.head.starts_with("HTTP/1.") && reply.head.ends_with("\r\n\r\n"), "reply head");
  return !reply.close;
}

// The requests of one connection whose bytes arrive in these pieces, read as the session
// reads them, up to the first error or the first request that does not keep the connection.
std::vector<Message> readConnection(const std::vector<std::string_view>& pieces, Limits limits,
                                    bool eager) {
  std::vector<Message> out;
  std::string buf;
  std::size_t next = 0, consumed = 0;
  const auto more = [&] {
    if (next == pieces.size()) return false;
    buf.append(pieces[next++]);
    return true;
  };
  while (!buf.empty() || next < pieces.size()) {
    http::wire::RequestParser p;
    p.header_limit(limits.header);
    p.body_limit(limits.body);
    Message m;
    m.offset = consumed;
    error_code& ec = m.ec;
    // The end of the stream: a partial request is an error, nothing at all a hang-up.
    const auto eof = [&] {
      ec = {};
      if (p.got_some()) {
        p.put_eof(ec);
      } else {
        ec = bhttp::make_error_code(bhttp::error::end_of_stream);
      }
    };
    while (!p.is_done()) {
      if (buf.empty() && !more()) {
        eof();
        break;
      }
      const std::size_t used = p.put(boost::asio::buffer(buf), ec);
      buf.erase(0, used);
      consumed += used;
      if (ec == bhttp::error::need_more) {
        if (!more()) {
          eof();
          break;
        }
        ec = {};
        continue;
      }
      if (ec) break;
      check(used > 0 || p.is_done(), "the parser neither reads nor asks for more");
      if (!m.headerDone && p.is_header_done()) {
        m.headerDone = true;
        p.eager(eager);  // as Beast's read of the body sets it
      }
    }
    m.headerDone = p.is_header_done();
    if (m.headerDone) {
      m.method = p.method;
      m.target = p.target;
      m.version = p.version;
      m.fields = p.fields;
      m.keepAlive = p.keep_alive();
      m.chunked = p.chunked();
      if (const auto n = p.content_length()) m.contentLength = *n;
    }
    if (p.is_done()) {
      check(!ec, "a finished request with an error");
      m.body = std::move(p.body);
    }
    out.push_back(std::move(m));
    if (out.back().ec || !out.back().keepAlive) break;
  }
  return out;
}

// Whether the two reads of a connection may part at this request. Beast's parser reads a head
// at once when the first bytes it is given hold it; once it has asked for more, it parses
// nothing until the blank line that ends the head has come within the header limit, counted
// from what it has not consumed yet. Two differences follow; neither touches a well-formed
// head that ends within the limit:
// - A malformed request line or field is refused at once (400) when read whole. In pieces,
//   Beast may wait for the end of the head and still be waiting when the stream ends (a
//   partial message) or the limit is reached (431). When a piece ends inside the eight bytes
//   it reads for the version of a bad request line, it then looks for the end of the head
//   only from the piece's last three bytes on, and misses one that the piece held whole.
// - The limit applies to the request line and to the fields apart when the head is read
//   whole, so a head that does not end within the limit may be read, refused with 431, or
//   refused with 400 for a line seen early, depending on how its bytes were split.
bool mayPart(const Message& whole, const Message& split, std::string_view stream, Limits limits) {
  if (whole.offset != split.offset) return false;
  const auto unfinished = [](const Message& m) {
    return !m.headerDone &&
           (m.ec == bhttp::error::partial_message || m.ec == bhttp::error::header_limit);
  };
  const bool malformed = !whole.headerDone && whole.ec && !unfinished(whole) &&
                         whole.ec != bhttp::error::end_of_stream;
  if (malformed && unfinished(split)) return true;
  const std::size_t end = stream.substr(whole.offset).find("\r\n\r\n");
  return end == std::string_view::npos || end + 4 > limits.header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned ctl = data[0];
  std::size_t cuts = ctl & 7;
  if (size < 1 + cuts) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data + 1 + cuts), size - 1 - cuts);
  const http::ServerConfig server;
  const Limits limits =
      (ctl & 8) != 0
          ? Limits{256, 64}
          : Limits{static_cast<std::uint32_t>(server.MaxHeaderBytes + 4096), server.MaxBodyBytes};
  const bool eager = (ctl & 16) != 0;

  std::vector<std::string_view> pieces;
  std::string_view rest = stream;
  for (std::size_t i = 0; i < cuts && !rest.empty(); ++i) {
    const std::size_t n = std::min<std::size_t>(rest.size(), std::size_t{data[1 + i]} + 1);
    pieces.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (!rest.empty()) pieces.push_back(rest);

  const std::vector<Message> split = readConnection(pieces, limits, eager);
  if (pieces.size() > 1) {
    const std::vector<Message> whole = readConnection({stream}, limits, eager);
    bool parted = false;
    for (std::size_t i = 0; i < std::min(whole.size(), split.size()) && !parted; ++i) {
      if (whole[i] == split[i]) continue;
      check(mayPart(whole[i], split[i], stream, limits), "the pieces give another request");
      parted = true;  // the rest of the two connections may differ too
    }
    if (!parted) check(whole.size() == split.size(), "the pieces give another number of requests");
  }
  for (const Message& m : split) {
    if (!m.headerDone || !serve(m)) break;
  }
  return 0;
}
