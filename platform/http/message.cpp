// Headers, queries, content sniffing and the response bytes, with Go net/http's rules.

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/http/http.hpp"
#include "platform/http/wire.hpp"
#include "platform/text/ascii.hpp"

namespace http {
namespace {

// Returned by reference for a missing key, so lookups never allocate an empty vector.
const std::vector<std::string> kNoValues;

// RFC 7230 token characters, looked up once per byte of every header name.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  // Each lowercase letter also marks its uppercase form, 32 below it in ASCII.
  for (int c = 'a'; c <= 'z'; ++c)
    t[static_cast<std::size_t>(c)] = t[static_cast<std::size_t>(c - 32)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenByte(unsigned char c) {
  return kTokenBytes[c];
}

bool validFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenByte(static_cast<unsigned char>(c));
  });
}

// Whether CanonicalHeaderKey(key) == key, so that a lookup needs no copy of the key.
bool keyAsStored(std::string_view key) {
  // CanonicalHeaderKey returns an invalid name unchanged, so such a name is already in stored
  // form.
  if (!validFieldName(key)) return true;
  bool upper = true;
  for (char c : key) {
    // A letter of the wrong case at its position means canonicalizing would change the key. For
    // "content-Type" the 'c' at the start fails at once.
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

// Header lines trim what Go's textproto trims: space, tab, CR and LF.
constexpr std::string_view kHeaderSpace = " \t\r\n";

// The bad piece of an escape error in double quotes: '"' and '\\' escaped, bytes outside
// printable ASCII as \xNN (strconv.Quote's form for these bytes).
std::string goQuote(std::string_view s) {
  // For example, a"b followed by byte 0x01 becomes "a\"b\x01".
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += text::kHexLower[c >> 4];
      out += text::kHexLower[c & 15];
    }
  }
  return out + "\"";
}

std::pair<std::string, errors::error> unescape(std::string_view s, bool query) {
  // '+' decodes to a space only in query mode; in a path it stays a literal plus.
  const std::string_view special = query ? "%+" : "%";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain runs are copied whole: most paths and arguments have no escape at all.
    const std::size_t next = s.find_first_of(special, i);
    if (next == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, next - i));
    i = next;
    if (s[i] == '+') {
      out += ' ';
      ++i;
      continue;
    }
    // This catches a truncated escape as well as bad hex. "a%4" fails with invalid URL escape
    // "%4", and "%zz" fails quoting "%zz".
    if (i + 2 >= s.size() || text::Unhex(s[i + 1]) < 0 || text::Unhex(s[i + 2]) < 0) {
      return {std::string(), errors::New("invalid URL escape " + goQuote(s.substr(i, 3)))};
    }
    // Two hex digits form one byte, so "%41" yields 'A'.
    out += static_cast<char>(text::Unhex(s[i + 1]) << 4 | text::Unhex(s[i + 2]));
    i += 3;
  }
  return {std::move(out), nullptr};
}

bool bodyAllowedForStatus(int code) {
  // Statuses 1xx, 204 and 304 never carry a body.
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

}  // namespace

std::string_view StatusText(int code) noexcept {
  struct Entry {
    int code;
    std::string_view text;
  };
  // clang-format off
  static constexpr Entry kTable[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // clang-format on
  const auto it = std::lower_bound(std::begin(kTable), std::end(kTable), code,
                                   [](const Entry& e, int c) { return e.code < c; });
  // Binary search, so kTable must stay sorted by code. An unknown code gives an empty view.
  return it != std::end(kTable) && it->code == code ? it->text : std::string_view();
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  // An invalid name such as "x y" comes back as it was.
  if (!validFieldName(key)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // The letter after each '-' (and the first letter) is upper-cased and the rest lower-cased:
    // "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

// Header

std::string Header::Get(std::string_view key) const {
  const auto& v = Values(key);
  return v.empty() ? std::string() : v.front();
}

Header::const_iterator Header::find(std::string_view key) const {
  // A key already in canonical form is looked up directly, without building a canonical copy.
  return keyAsStored(key) ? map_.find(key) : map_.find(CanonicalHeaderKey(key));
}

const std::vector<std::string>& Header::Values(std::string_view key) const {
  auto it = find(key);
  return it == map_.end() ? kNoValues : it->second;
}

bool Header::Has(std::string_view key) const {
  return find(key) != map_.end();
}

void Header::Set(std::string_view key, std::string_view value) {
  // Replaces every earlier value of the key with this single one.
  map_[CanonicalHeaderKey(key)] = {std::string(value)};
}

void Header::Add(std::string_view key, std::string_view value) {
  map_[CanonicalHeaderKey(key)].emplace_back(value);
}

void Header::Del(std::string_view key) {
  if (auto it = find(key); it != map_.end()) map_.erase(it);
}

// Values

std::string Values::Get(std::string_view key) const {
  const auto& v = ValuesOf(key);
  return v.empty() ? std::string() : v.front();
}

const std::vector<std::string>& Values::ValuesOf(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? kNoValues : it->second;
}

bool Values::Has(std::string_view key) const {
  return map_.find(key) != map_.end();
}

void Values::Set(std::string_view key, std::string_view value) {
  auto it = map_.find(key);
  // The key string is copied only when the key is new. Values keys are case-sensitive and are
  // never canonicalized.
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second = {std::string(value)};
}

void Values::Add(std::string_view key, std::string_view value) {
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::Del(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

std::pair<std::string, errors::error> QueryUnescape(std::string_view s) {
  return unescape(s, true);
}

std::pair<std::string, errors::error> PathUnescape(std::string_view s) {
  return unescape(s, false);
}

// The query parser: Request::Query reads it, and fuzz_form holds Form::AddEncoded (which
// splits and decodes in place, for bodies of many pairs) to it. Keep the two apart, so that
// each checks the other.
std::pair<Values, errors::error> ParseQuery(std::string_view query) {
  Values out;
  errors::error err;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair with ';' is dropped whole but sets the error, and the pairs after it are still
    // parsed.
    if (pair.find(';') != std::string_view::npos) {
      err = errors::New("invalid semicolon separator in query");  // Go keeps the last one here
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto [key, kerr] = QueryUnescape(pair.substr(0, eq));
    if (kerr) {
      // Only the first escape error is kept, and parsing goes on. "a=1&b=%zz&c" yields a="1" and
      // c="" together with that error.
      if (!err) err = kerr;
      continue;
    }
    auto [value, verr] =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (verr) {
      if (!err) err = verr;
      continue;
    }
    out.Add(key, value);
  }
  return {std::move(out), std::move(err)};
}

// Content sniffing: the signatures of Go's sniff.go that a JSON service may meet.
std::string_view DetectContentType(std::string_view data) noexcept {
  // Sniffing looks at no more than the first 512 bytes.
  data = data.substr(0, 512);
  auto isWS = [](char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; };
  std::size_t ws = 0;
  while (ws < data.size() && isWS(data[ws])) ++ws;
  // Leading whitespace is skipped for the HTML, XML and text checks. The masked signatures below
  // still match from byte 0.
  const std::string_view rest = data.substr(ws);

  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (auto sig : kHTML) {
    // A signature counts only when one more byte follows it and that byte is a space or '>'. So
    // "<html>" matches "<HTML", while "<htmlx" does not.
    if (rest.size() < sig.size() + 1) continue;
    bool match = true;
    for (std::size_t i = 0; i < sig.size() && match; ++i) {
      char d = rest[i];
      // Clearing bit 0x20 upper-cases a data byte only where the signature has an uppercase
      // letter, so tags match in either case.
      if (sig[i] >= 'A' && sig[i] <= 'Z') d = static_cast<char>(d & 0xDF);
      match = d == sig[i];
    }
    const char tt = rest[sig.size()];
    if (match && (tt == ' ' || tt == '>')) return "text/html; charset=utf-8";
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Masked signatures; an empty mask means an exact prefix. Order as in Go's table.
  struct Sig {
    std::string_view mask, pat, type;
  };
  using namespace std::string_view_literals;
  static constexpr Sig kSigs[] = {
      {{}, "%PDF-", "application/pdf"},
      {{}, "%!PS-Adobe-", "application/postscript"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
      {{}, "\x00\x00\x01\x00"sv, "image/x-icon"},
      {{}, "\x00\x00\x02\x00"sv, "image/x-icon"},
      {{}, "BM", "image/bmp"},
      {{}, "GIF87a", "image/gif"},
      {{}, "GIF89a", "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
       "image/webp"},
      {{}, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {{}, "\xFF\xD8\xFF"sv, "image/jpeg"},
      {{}, "\x1F\x8B\x08"sv, "application/x-gzip"},
      {{}, "PK\x03\x04"sv, "application/zip"},
  };
  for (const auto& sig : kSigs) {
    if (data.size() < sig.pat.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < sig.pat.size() && match; ++i) {
      // With a mask, each data byte is ANDed with the mask byte at the same position before it is
      // compared.
      const char d = sig.mask.empty() ? data[i] : static_cast<char>(data[i] & sig.mask[i]);
      match = d == sig.pat[i];
    }
    if (match) return sig.type;
  }

  // Any listed control byte in the text marks the data as binary. Tab, LF, FF, CR and ESC are
  // allowed through as text.
  for (unsigned char b : rest) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Request

context::Ctx Request::Context() const {
  if (ctx_) return ctx_;
  // The served context is created lazily on first request. With neither a context of its own nor a
  // served one, Background is returned.
  return served_ ? served_->Get() : context::Background();
}

Values Request::Query() const {
  return ParseQuery(RawQuery).first;
}

// ResponseRecorder

void ResponseRecorder::WriteHeader(int status) {
  if (sent_) {
    if (log_) log_("http: superfluous response.WriteHeader call");
    return;
  }
  // Out-of-range codes are logged and ignored, and no header is recorded.
  if (status < 100 || status > 999) {  // Go panics here
    if (log_) log_("http: invalid WriteHeader code " + std::to_string(status));
    return;
  }
  code_ = status;
  // Marks the status as written, so a later WriteHeader is refused as superfluous.
  sent_ = header_;
}

void ResponseRecorder::Write(std::string_view data) {
  // A first Write implies a 200 status.
  if (!sent_) WriteHeader(StatusOK);
  // For 1xx, 204 and 304 the data is dropped silently.
  if (!bodyAllowedForStatus(code_)) return;  // Go: ErrBodyNotAllowed
  body_.append(data);
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.Header();
  // A Content-Length the handler set earlier would not match the error text, so it is removed.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string line(text);
  line += '\n';
  w.Write(line);
}

void NotFound(ResponseWriter& w, Request&) {
  Error(w, "404 page not found", StatusNotFound);
}

errors::error ErrServerClosed() {
  static const errors::error err = errors::New("http: Server closed");
  return err;
}

// Wire format

namespace wire {

context::Ctx LazyContext::Get() {
  std::lock_guard lock(mu_);
  if (!ctx_) {
    // Created on first use only. If End ran before that, it is cancelled at once.
    auto [ctx, cancel] = context::WithCancel(parent_);
    if (ended_) {
      cancel();  // nothing can wait on it yet: safe under the lock
    } else {
      cancel_ = std::move(cancel);
    }
    ctx_ = std::move(ctx);
  }
  return ctx_;
}

void LazyContext::End() {
  context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    // The cancel function is taken out under the lock, so only one End call ever runs it.
    cancel = std::move(cancel_);
  }
  if (cancel) cancel();  // outside the lock: it runs the context's callbacks
}

void SetServedContext(Request& r, std::shared_ptr<LazyContext> ctx) {
  r.served_ = std::move(ctx);
}

void HoldUncheckedBody(Request& r, ByteBudget::Hold hold) {
  // An empty hold is stored as null. A non-empty one lives behind a shared_ptr, and its bytes
  // return to the budget when the last owner lets it go.
  r.unchecked_ = hold ? std::make_shared<ByteBudget::Hold>(std::move(hold)) : nullptr;
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC in a caller-owned struct, unlike gmtime's shared buffer.
  gmtime_r(&secs, &tm);
  char buf[40];
  // IMF-fixdate format: weekday, two-digit day, month name, four-digit year and 24-hour time,
  // ending in GMT.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      auto comma = v.find(',');
      // Matching is case-insensitive after trimming, so the values {"keep-alive, Close"} contain
      // the token "close".
      if (text::EqualFold(text::Trim(v.substr(0, comma), kHeaderSpace), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

namespace {

void appendField(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(": ");
  // A value with CR or LF has those bytes turned into spaces, so it can never end its line early
  // and start another field.
  if (value.find_first_of("\r\n") == std::string_view::npos) {
    out.append(text::Trim(value, kHeaderSpace)).append("\r\n");
    return;
  }
  std::string v(value);
  std::replace(v.begin(), v.end(), '\n', ' ');
  std::replace(v.begin(), v.end(), '\r', ' ');
  out.append(text::Trim(v, kHeaderSpace)).append("\r\n");
}

void appendNumber(std::string& out, std::uint64_t n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

void appendStatusLine(std::string& out, int protoMinor, int code) {
  // Any minor version of 1 or more answers as HTTP/1.1.
  out += protoMinor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendNumber(out, static_cast<std::uint64_t>(code));
  out += ' ';
  auto text = StatusText(code);
  // A code missing from the table is shown as, for example, "599 status code 599".
  if (text.empty()) {
    out += "status code ";
    appendNumber(out, static_cast<std::uint64_t>(code));
  } else {
    out += text;
  }
  out += "\r\n";
}

}  // namespace

const std::string& CurrentHTTPDate() {
  // A per-thread cache is re-formatted only when the second changes. The returned reference stays
  // valid until the next call on the same thread.
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const std::time_t s = std::chrono::system_clock::to_time_t(now);
  if (s != second) {
    text = HTTPDate(now);
    second = s;
  }
  return text;
}

Reply BuildReply(ResponseRecorder& rec, const ReplyInfo& info, std::string head) {
  const int code = rec.Code();
  const Header& h = rec.HeaderMap();  // read only: fields to leave out are skipped below
  // The body is moved out of the recorder, so a second BuildReply on the same recorder sees it
  // empty.
  std::string body = rec.TakeBody();
  const bool bodyAllowed = bodyAllowedForStatus(code);
  bool close = info.forceClose || !info.keepAlive;

  // Every reply is framed by Content-Length; a handler's own framing (Transfer-Encoding)
  // would lie, so it is never written.
  bool dropContentLength = false, dropConnection = false;
  std::string_view contentType, connection;
  bool contentLength = false;
  // Sniffing runs only when there is a body to send and the handler named no Content-Type.
  if (bodyAllowed && !body.empty() && !h.Has("Content-Type")) {
    contentType = DetectContentType(body);
  }
  const auto& declaredLength = h.Values("Content-Length");
  if (bodyAllowed && !declaredLength.empty()) {
    const std::string& declared = declaredLength.front();
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    // A declared length that is empty, non-numeric or has trailing bytes is dropped, and a correct
    // one is computed below.
    if (ec != std::errc() || end != declared.data() + declared.size() || declared.empty()) {
      dropContentLength = true;
    } else if (!(info.head && body.empty())) {
      if (body.size() > n) body.resize(n);  // Go refuses the excess (ErrContentLength)
      // With 10 bytes declared and 4 written, the 4 bytes are sent and the connection closes.
      if (body.size() < n) close = true;    // the client sees a short body, then the close
    }
  }
  const bool hasLength = !declaredLength.empty() && !dropContentLength;
  // The length is computed when a body is allowed, no valid length was declared, and the reply is
  // not a HEAD with an empty body. A HEAD with a body advertises that body's size.
  if (bodyAllowed && !hasLength && (!info.head || !body.empty())) contentLength = true;
  if (!bodyAllowed) body.clear();

  const auto& ownConnection = h.Values("Connection");
  const bool handlerCloses = HasToken(ownConnection, "close");
  // A handler's own "Connection: close" forces the close and is written as the handler set it.
  if (handlerCloses) close = true;
  if (close) {
    if (!handlerCloses) {
      dropConnection = true;
      // Otherwise the handler's Connection field is dropped, and "close" is added for HTTP/1.1;
      // HTTP/1.0 closes by default.
      if (info.protoMinor >= 1) connection = "close";
    }
  } else if (info.protoMinor == 0 && ownConnection.empty()) {
    // An HTTP/1.0 client keeps the connection only when told keep-alive explicitly.
    connection = "keep-alive";
  }

  Reply r;
  r.close = close;
  r.head = std::move(head);
  // The passed-in string is reused only for its capacity; its contents are discarded.
  r.head.clear();
  r.head.reserve(256);
  appendStatusLine(r.head, info.protoMinor, code);
  bool hasDate = false;
  for (const auto& [key, values] : h) {
    // Fields are written in the map's iteration order; invalid names and Transfer-Encoding never
    // reach the wire.
    if (!validFieldName(key) || key == "Transfer-Encoding") continue;  // Go drops those
    if ((dropContentLength && key == "Content-Length") || (dropConnection && key == "Connection"))
      continue;
    hasDate = hasDate || key == "Date";
    for (const auto& v : values) appendField(r.head, key, v);
  }
  // Date is added unless the handler set one.
  if (!hasDate) appendField(r.head, "Date", CurrentHTTPDate());
  if (contentLength) {
    r.head += "Content-Length: ";
    appendNumber(r.head, body.size());
    r.head += "\r\n";
  }
  if (!contentType.empty()) appendField(r.head, "Content-Type", contentType);
  if (!connection.empty()) appendField(r.head, "Connection", connection);
  r.head += "\r\n";
  // A HEAD reply keeps its head, Content-Length included, but sends no body.
  if (!info.head) r.body = std::move(body);
  return r;
}

namespace {
// The leading CRLF ends the status line, and the last CRLF ends the head.
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
}

std::string ErrorReply(int code) {
  // The status line text is repeated as the body. With no Content-Length, the close marks where
  // the body ends.
  std::string status = std::to_string(code) + " " + std::string(StatusText(code));
  return "HTTP/1.1 " + status + std::string(kErrorHeaders) + status;
}

std::string StatusErrorReply(int code, std::string_view text) {
  std::string status =
      std::to_string(code) + " " + std::string(StatusText(code)) + ": " + std::string(text);
  return "HTTP/1.1 " + status + std::string(kErrorHeaders) + status;
}

std::string BusyReply() {
  const std::string status = "503 " + std::string(StatusText(503));
  // Same shape as ErrorReply, with Retry-After asking the client to wait one second.
  return "HTTP/1.1 " + status + "\r\nRetry-After: 1" + std::string(kErrorHeaders) + status;
}

bool ValidHostHeader(std::string_view h) noexcept {
  for (unsigned char c : h) {
    // OR-ing 0x20 folds letters to lowercase for the range test. An empty host passes.
    const bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                    std::string_view("!$%&()*+,-.:;=[']_~").find(static_cast<char>(c)) !=
                        std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

errors::error ParseTarget(std::string_view method, std::string_view target, Request& r) {
  if (target.empty()) return errors::New("empty url");
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return errors::New("net/url: invalid control character in URL");
  }
  // The asterisk form sets both paths to "*" and leaves Host and the query untouched.
  if (target == "*") {
    r.Path = r.RawPath = "*";
    return nullptr;
  }
  // A CONNECT target without a leading slash is taken whole as Host.
  if (method == "CONNECT" && target.front() != '/') {  // authority form
    r.Host = std::string(target);
    return nullptr;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    // absolute form: scheme "://" authority path
    std::size_t i = 0;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) ||
                               (i > 0 && (rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))))
      ++i;
    // The scheme must start with a letter and end at ':'. "abc", with no colon, is rejected.
    if (i == 0 || i >= rest.size() || rest[i] != ':' ||
        !std::isalpha(static_cast<unsigned char>(rest.front())))
      return errors::New("invalid URI for request");
    rest.remove_prefix(i + 1);
    auto q = rest.find('?');
    std::string_view query;
    if (q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    r.RawQuery = std::string(query);
    // Without "//" the URI is opaque: the query is kept, and Path and Host stay unset.
    if (!rest.starts_with("//")) return nullptr;  // opaque: nothing to route on
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    r.Host = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else {
    auto q = rest.find('?');
    if (q != std::string_view::npos) {
      r.RawQuery = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
  }
  auto [path, err] = PathUnescape(rest);
  if (err) return err;
  r.Path = std::move(path);
  // RawPath keeps the escaped form: "/a%20b" against the decoded Path "/a b".
  r.RawPath = std::string(rest);
  return nullptr;
}

}  // namespace wire
}  // namespace http
