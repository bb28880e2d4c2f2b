#include "vyr/microservices/common/api/rest/form.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace rest {
namespace {

constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && kTSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The leading token of v and the rest.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string; an empty value with rest == v when there is neither.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
  if (v.empty()) return {std::string(), v};
  if (v.front() != '"') {
    auto [tok, rest] = consumeToken(v);
    return {std::string(tok), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return {out, v.substr(i + 1)};
    // A backslash escapes only a special character; elsewhere it is itself.
    if (c == '\\' && i + 1 < v.size() && kTSpecials.find(v[i + 1]) != std::string_view::npos) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return {std::string(), v};
    out.push_back(c);
  }
  return {std::string(), v};  // no closing quote
}

struct Param {
  std::string key;
  std::string value;
  std::string_view rest;
};

// "; key=value"; an empty key when v does not start with one.
Param consumeMediaParam(std::string_view v) {
  std::string_view rest = trimLeft(v);
  if (!rest.starts_with(';')) return {{}, {}, v};
  rest = trimLeft(rest.substr(1));
  auto [key, afterKey] = consumeToken(rest);
  if (key.empty()) return {{}, {}, v};
  rest = trimLeft(afterKey);
  if (!rest.starts_with('=')) return {{}, {}, v};
  rest = trimLeft(rest.substr(1));
  auto [value, afterValue] = consumeValue(rest);
  if (value.empty() && afterValue == rest) return {{}, {}, v};
  return {lower(key), std::move(value), afterValue};
}

errors::error checkMediaType(std::string_view s) {
  auto [typ, rest] = consumeToken(s);
  if (typ.empty()) return errors::New("mime: no media type");
  if (rest.empty()) return nullptr;
  if (!rest.starts_with('/')) return errors::New("mime: expected slash after first token");
  auto [subtype, after] = consumeToken(rest.substr(1));
  if (subtype.empty()) return errors::New("mime: expected token after slash");
  if (!after.empty()) return errors::New("mime: unexpected content after media subtype");
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentHexUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

// "charset'language'value" with charset us-ascii or utf-8.
std::optional<std::string> decode2231(std::string_view v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = lower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentHexUnescape(v.substr(q2 + 1));
}

using ParamMap = std::map<std::string, std::string, std::less<>>;

// Joins "name*" and "name*0", "name*1*", ... into "name".
void joinContinuations(const std::map<std::string, ParamMap, std::less<>>& continuation,
                       ParamMap& params) {
  for (const auto& [key, pieces] : continuation) {
    if (auto single = pieces.find(key + "*"); single != pieces.end()) {
      if (auto dec = decode2231(single->second)) params[key] = *dec;
      continue;
    }
    std::string joined;
    bool valid = false;
    for (int n = 0;; ++n) {
      const std::string simple = key + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      if (n == 0) {
        if (auto dec = decode2231(it->second)) joined += *dec;
      } else if (auto dec = percentHexUnescape(it->second)) {
        joined += *dec;
      }
    }
    if (valid) params[key] = std::move(joined);
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool validHeaderValueByte(unsigned char c) {
  return c >= 0x20 ? c != 0x7f : c == '\t';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A whole multipart body, read part by part. Delimiter lines and the lines before them are
// read through a 4 KiB window, so a longer one fails the form (as with Go's multipart.Reader).
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary)
      : data_(body),
        nl_("\r\n"),
        nlDashBoundary_("\r\n--" + std::string(boundary)),
        dashBoundary_("--" + std::string(boundary)),
        dashBoundaryDash_("--" + std::string(boundary) + "--") {}

  // Moves to the next part; false at the closing delimiter, with err set on a malformed body.
  bool NextPart(errors::error& err) {
    bool expectNewPart = false;
    while (true) {
      std::string_view line;
      const Slice got = readSlice(line);
      if (got == Slice::kEOF && isFinalBoundary(line)) return false;
      if (got != Slice::kLine) {
        err = errors::New("multipart: NextPart: EOF");
        return false;
      }
      if (isBoundaryDelimiterLine(line)) {
        ++partsRead_;
        // A part whose header is cut off by the end of the body ends the form, without an
        // error (as Go's reader takes it).
        return readHeaders(err) == Headers::kRead;
      }
      if (isFinalBoundary(line)) return false;
      if (expectNewPart) {
        err = errors::New("multipart: expecting a new Part");
        return false;
      }
      if (partsRead_ == 0) continue;  // preamble
      if (line == nl_) {
        expectNewPart = true;
        continue;
      }
      err = errors::New("multipart: unexpected line in Next()");
      return false;
    }
  }

  // The header of the current part ("" when absent), its name compared ignoring case.
  std::string_view PartHeader(std::string_view key) const {
    for (const auto& [k, v] : headers_) {
      if (equalFold(k, key)) return v;
    }
    return {};
  }

  // The current part's body; nullopt when the body ends before the next delimiter.
  std::optional<std::string_view> PartBody() {
    const std::string_view rest = data_.substr(pos_);
    if (rest.starts_with(dashBoundary_)) {
      const int m = matchAfterPrefix(rest, dashBoundary_.size());
      if (m > 0) return std::string_view();  // empty part right before the delimiter
    }
    for (std::size_t from = rest.starts_with(dashBoundary_) ? dashBoundary_.size() : 0;;) {
      const std::size_t i = rest.find(nlDashBoundary_, from);
      if (i == std::string_view::npos) return std::nullopt;
      if (matchAfterPrefix(rest.substr(i), nlDashBoundary_.size()) > 0) {
        pos_ += i;
        return rest.substr(0, i);
      }
      from = i + nlDashBoundary_.size();
    }
  }

 private:
  enum class Slice { kLine, kEOF, kFull };
  static constexpr std::size_t kBuffer = 4096;

  // The next line, "\n" included, when it ends within the next 4 KiB (kLine); kFull when it
  // does not; the rest of the body when no "\n" is left (kEOF). As bufio.Reader.ReadSlice
  // over a 4 KiB buffer.
  Slice readSlice(std::string_view& line) {
    const std::string_view rest = data_.substr(pos_);
    const std::size_t nl = rest.substr(0, kBuffer).find('\n');
    if (nl != std::string_view::npos) {
      line = rest.substr(0, nl + 1);
      pos_ += nl + 1;
      return Slice::kLine;
    }
    if (rest.size() >= kBuffer) return Slice::kFull;
    line = rest;
    pos_ = data_.size();
    return Slice::kEOF;
  }

  static std::string_view skipLWSP(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
  }

  bool isBoundaryDelimiterLine(std::string_view line) {
    if (!line.starts_with(dashBoundary_)) return false;
    const std::string_view rest = skipLWSP(line.substr(dashBoundary_.size()));
    // Bodies whose lines end in "\n" alone are taken as such from the first delimiter on.
    if (partsRead_ == 0 && rest == "\n") {
      nl_ = "\n";
      nlDashBoundary_.erase(0, 1);
    }
    return rest == nl_;
  }

  bool isFinalBoundary(std::string_view line) const {
    if (!line.starts_with(dashBoundaryDash_)) return false;
    const std::string_view rest = skipLWSP(line.substr(dashBoundaryDash_.size()));
    return rest.empty() || rest == nl_;
  }

  // After a delimiter prefix: +1 when it ends the part, -1 when it is only body text.
  static int matchAfterPrefix(std::string_view buf, std::size_t prefix) {
    if (buf.size() == prefix) return +1;
    const char c = buf[prefix];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
    if (c == '-' && buf.size() > prefix + 1 && buf[prefix + 1] == '-') return +1;
    return -1;
  }

  enum class Headers { kRead, kEOF, kMalformed };

  // textproto.Reader.ReadMIMEHeader.
  Headers readHeaders(errors::error& err) {
    headers_.clear();
    const auto bad = [&err] {
      err = errors::New("malformed MIME header line");
      return Headers::kMalformed;
    };
    if (pos_ < data_.size() && (data_[pos_] == ' ' || data_[pos_] == '\t')) return bad();
    while (true) {
      auto line = readLine();
      if (!line) return Headers::kEOF;
      if (line->empty()) return Headers::kRead;
      if (line->find(':') == std::string_view::npos) return bad();
      std::string kv(trimBlanks(*line));
      // Folded continuation lines join with one blank.
      while (pos_ < data_.size() && (data_[pos_] == ' ' || data_[pos_] == '\t')) {
        auto more = readLine();
        if (!more) break;
        kv += ' ';
        kv += trimBlanks(*more);
      }
      const std::size_t colon = kv.find(':');
      const std::string_view key = std::string_view(kv).substr(0, colon);
      if (key.empty()) return bad();
      for (unsigned char c : key) {
        if (!isTokenChar(c)) return bad();
      }
      std::string_view value = std::string_view(kv).substr(colon + 1);
      for (unsigned char c : value) {
        if (!validHeaderValueByte(c)) return bad();
      }
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      headers_.emplace_back(std::string(key), std::string(value));
    }
  }

  // bufio.Reader.ReadLine: the line without "\n" or "\r\n"; nullopt at the end of the data.
  std::optional<std::string_view> readLine() {
    if (pos_ >= data_.size()) return std::nullopt;
    const std::string_view rest = data_.substr(pos_);
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    pos_ = nl == std::string_view::npos ? data_.size() : pos_ + nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  std::string nl_;
  std::string nlDashBoundary_;
  std::string dashBoundary_;
  std::string dashBoundaryDash_;
  int partsRead_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

constexpr std::size_t npos = std::string::npos;

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the query text s[from, to) ("+" is a blank, %XX a byte), writing from s[w] on
// (w <= from: decoding never lengthens a text, so it may overwrite what it has read). The end
// of what was written, or npos for a malformed escape (Go's url.QueryUnescape).
std::size_t unescapeInPlace(std::string& s, std::size_t from, std::size_t to, std::size_t w) {
  while (from < to) {
    const char c = s[from];
    if (c == '%') {
      if (from + 2 >= to || unhex(s[from + 1]) < 0 || unhex(s[from + 2]) < 0) return npos;
      s[w++] = static_cast<char>(unhex(s[from + 1]) << 4 | unhex(s[from + 2]));
      from += 3;
    } else {
      s[w++] = c == '+' ? ' ' : c;
      ++from;
    }
  }
  return w;
}

}  // namespace

std::string_view Form::Get(std::string_view key) const {
  for (const Pair& p : pairs_) {
    if (p.keyLen == key.size() && keyOf(p) == key) return valueOf(p);
  }
  return {};
}

std::vector<std::string> Form::ValuesOf(std::string_view key) const {
  std::vector<std::string> out;
  for (const Pair& p : pairs_) {
    if (keyOf(p) == key) out.emplace_back(valueOf(p));
  }
  return out;
}

void Form::Add(std::string_view key, std::string_view value) {
  if (text_.size() + key.size() + value.size() > std::numeric_limits<std::uint32_t>::max()) return;
  const auto at = static_cast<std::uint32_t>(text_.size());
  text_.append(key);
  text_.append(value);
  pairs_.push_back(Pair{at, static_cast<std::uint32_t>(key.size()),
                        at + static_cast<std::uint32_t>(key.size()),
                        static_cast<std::uint32_t>(value.size())});
}

// Pairs split at '&', a pair holding ';' dropped, "key=value" or a bare key, both unescaped;
// a pair that does not unescape is dropped (the rules of Go's url.ParseQuery).
void Form::AddEncoded(std::string encoded) {
  const std::size_t start = text_.size();
  if (start == 0) {
    text_ = std::move(encoded);  // decoded where it lies
  } else {
    text_.append(encoded);
  }
  const std::size_t end = text_.size();
  if (end > std::numeric_limits<std::uint32_t>::max()) {  // beyond any body the server takes
    text_.resize(start);
    return;
  }
  pairs_.reserve(pairs_.size() + 1 +
                 static_cast<std::size_t>(std::count(
                     text_.begin() + static_cast<std::ptrdiff_t>(start), text_.end(), '&')));
  const std::string_view raw(text_);
  std::size_t w = start;  // where the next decoded pair goes; never past pos
  for (std::size_t pos = start; pos < end;) {
    std::size_t amp = raw.find('&', pos);
    if (amp == npos) amp = end;
    const std::size_t from = pos;
    pos = amp + 1;
    if (amp == from) continue;
    const std::string_view pair = raw.substr(from, amp - from);
    if (pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::size_t keyEnd = eq == std::string_view::npos ? amp : from + eq;
    const std::size_t valueFrom = eq == std::string_view::npos ? amp : keyEnd + 1;
    const std::size_t keyAt = w;
    const std::size_t valueAt = unescapeInPlace(text_, from, keyEnd, keyAt);
    if (valueAt == npos) continue;
    const std::size_t valueEnd = unescapeInPlace(text_, valueFrom, amp, valueAt);
    if (valueEnd == npos) continue;
    pairs_.push_back(
        Pair{static_cast<std::uint32_t>(keyAt), static_cast<std::uint32_t>(valueAt - keyAt),
             static_cast<std::uint32_t>(valueAt), static_cast<std::uint32_t>(valueEnd - valueAt)});
    w = valueEnd;
  }
  text_.resize(w);
}

MediaType ParseMediaType(std::string_view v) {
  MediaType out;
  const std::string_view base = v.substr(0, v.find(';'));
  out.type = std::string(trimSpace(lower(base)));
  if (auto err = checkMediaType(out.type)) return {std::string(), {}, err};
  std::map<std::string, ParamMap, std::less<>> continuation;
  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = trimLeft(v);
    if (v.empty()) break;
    Param p = consumeMediaParam(v);
    if (p.key.empty()) {
      if (trimSpace(p.rest) == ";") break;  // a trailing semicolon is fine
      out.params.clear();
      out.err = errors::New("mime: invalid media parameter");
      return out;
    }
    ParamMap* pmap = &out.params;
    if (const auto star = p.key.find('*'); star != std::string::npos) {
      pmap = &continuation[p.key.substr(0, star)];
    }
    if (auto it = pmap->find(p.key); it != pmap->end() && it->second != p.value) {
      return {std::string(), {}, errors::New("mime: duplicate parameter name")};
    }
    (*pmap)[p.key] = std::move(p.value);
    v = p.rest;
  }
  joinContinuations(continuation, out.params);
  return out;
}

std::pair<http::Values, errors::error> ReadMultipartValues(std::string_view body,
                                                           std::string_view boundary) {
  // At most 1000 parts, and 32 MiB + 10 MiB for names and values with 200 bytes more per
  // named part; past either, "multipart: message too large" (Go's limits).
  constexpr int kMaxParts = 1000;
  constexpr std::int64_t kMapEntryOverhead = 200;
  auto budget = static_cast<std::int64_t>(kMaxMultipartValues);
  const auto tooLarge = [] {
    return std::pair<http::Values, errors::error>{{}, errors::New("multipart: message too large")};
  };

  http::Values values;
  MultipartReader reader(body, boundary);
  for (int parts = 0;; ++parts) {
    errors::error err;
    if (!reader.NextPart(err)) {
      if (err) return {http::Values(), err};
      return {std::move(values), nullptr};
    }
    if (parts >= kMaxParts) return tooLarge();
    const MediaType disposition = ParseMediaType(reader.PartHeader("Content-Disposition"));
    const bool formData = !disposition.err && disposition.type == "form-data";
    std::string name;
    std::string filename;
    if (formData) {
      if (auto it = disposition.params.find("name"); it != disposition.params.end()) {
        name = it->second;
      }
    }
    if (!disposition.err) {
      if (auto it = disposition.params.find("filename"); it != disposition.params.end()) {
        filename = it->second;
      }
    }
    const auto content = reader.PartBody();
    if (!content) return {http::Values(), errors::New("unexpected EOF")};
    if (name.empty()) continue;
    budget -= static_cast<std::int64_t>(name.size()) + kMapEntryOverhead;
    if (budget < 0) return tooLarge();
    if (!filename.empty()) continue;  // a file, not a value
    budget -= static_cast<std::int64_t>(content->size());
    if (budget < 0) return tooLarge();
    values.Add(name, *content);
  }
}

FormBody FormBodyOf(const http::Request& r) {
  const std::string contentType = r.Header.Get("Content-Type");
  if (contentType.empty()) return FormBody::kNone;
  const MediaType mt = ParseMediaType(contentType);
  if (mt.type == "application/x-www-form-urlencoded") {
    const bool read = r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH";
    return read ? FormBody::kURLEncoded : FormBody::kNone;
  }
  if (mt.err || mt.type != "multipart/form-data" || !mt.params.contains("boundary")) {
    return FormBody::kNone;
  }
  return FormBody::kMultipart;
}

Form ParseRequestForm(http::Request& r) {
  Form form;
  const std::string contentType = r.Header.Get("Content-Type");
  // No Content-Type reads as application/octet-stream: no form body to read.
  if (!contentType.empty() && (r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH")) {
    // A malformed parameter still names the media type, and the form is read anyway.
    const MediaType mt = ParseMediaType(contentType);
    if (mt.type == "application/x-www-form-urlencoded") {
      if (r.Body.size() > kMaxFormSize) {
        r.Body.erase(0, kMaxFormSize + 1);
      } else {
        form.AddEncoded(std::exchange(r.Body, std::string()));
      }
    }
  }
  if (!r.RawQuery.empty()) form.AddEncoded(r.RawQuery);

  if (contentType.empty()) return form;
  const MediaType mt = ParseMediaType(contentType);
  if (mt.err || mt.type != "multipart/form-data") return form;
  const auto boundary = mt.params.find("boundary");
  if (boundary == mt.params.end()) return form;
  auto [values, err] = ReadMultipartValues(r.Body, boundary->second);
  std::string().swap(r.Body);
  if (err) return form;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) form.Add(key, v);
  }
  return form;
}

}  // namespace rest
