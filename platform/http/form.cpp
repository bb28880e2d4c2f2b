// The parameters of a request: the pairs of a URL-encoded text, decoded where they lie, and
// which form body a request's method and Content-Type select.

#include "platform/http/form.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "platform/text/ascii.hpp"

namespace http {
namespace {

constexpr std::size_t npos = std::string::npos;

// Decodes the query text s[from, to) ("+" is a blank, %XX a byte), writing from s[w] on
// (w <= from: decoding never lengthens a text, so it may overwrite what it has read). The end
// of what was written, or npos for a malformed escape (Go's url.QueryUnescape).
std::size_t unescapeInPlace(std::string& s, std::size_t from, std::size_t to, std::size_t w) {
  while (from < to) {
    const char c = s[from];
    if (c == '%') {
      if (from + 2 >= to || text::Unhex(s[from + 1]) < 0 || text::Unhex(s[from + 2]) < 0)
        return npos;
      s[w++] = static_cast<char>(text::Unhex(s[from + 1]) << 4 | text::Unhex(s[from + 2]));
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

}  // namespace http
