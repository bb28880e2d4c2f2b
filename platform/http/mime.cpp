// Media types (Content-Type, Content-Disposition) with their parameters, by the rules of Go's
// mime.ParseMediaType.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/form.hpp"
#include "platform/http/mime.hpp"
#include "platform/text/ascii.hpp"

namespace http {
namespace {

// The leading token of v and the rest.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  // Advances past token bytes only, so the token ends at the first blank, control byte or special:
  // "text/plain" gives "text" and "/plain".
  std::size_t i = 0;
  while (i < v.size() && mime::IsTokenByte(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string; an empty value with rest == v when there is neither.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
  // An empty value with rest unchanged is how every failure is reported; an empty quoted string
  // differs because its rest moves past the quotes.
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
    if (c == '\\' && i + 1 < v.size() &&
        mime::kTSpecials.find(v[i + 1]) != std::string_view::npos) {
      // Drops the backslash and keeps the escaped byte, so the quoted a\"b yields a"b.
      out.push_back(v[++i]);
      continue;
    }
    // A raw CR or LF inside the quotes fails the whole value, reported like a missing one.
    if (c == '\r' || c == '\n') return {std::string(), v};
    out.push_back(c);
  }
  return {std::string(), v};  // no closing quote
}

// Key lowercased, value as written, rest the input after it or the untouched input when nothing
// was parsed.
struct Param {
  std::string key;
  std::string value;
  std::string_view rest;
};

// "; key=value"; an empty key when v does not start with one.
Param consumeMediaParam(std::string_view v) {
  std::string_view rest = text::TrimLeft(v);
  if (!rest.starts_with(';')) return {{}, {}, v};
  rest = text::TrimLeft(rest.substr(1));
  auto [key, afterKey] = consumeToken(rest);
  if (key.empty()) return {{}, {}, v};
  rest = text::TrimLeft(afterKey);
  if (!rest.starts_with('=')) return {{}, {}, v};
  rest = text::TrimLeft(rest.substr(1));
  auto [value, afterValue] = consumeValue(rest);
  // Neither a token nor a quoted string followed the equals sign; an empty quoted value still
  // passes because its rest moved.
  if (value.empty() && afterValue == rest) return {{}, {}, v};
  return {text::Lower(key), std::move(value), afterValue};
}

// Takes an already trimmed, lowercased string: a bare token such as form-data passes, as does
// type/subtype; anything after the subtype fails.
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

std::optional<std::string> percentHexUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two hex digits must follow each percent sign: "%41" passes (0 + 2 < 3), while a trailing
    // "%4" fails the whole string.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = text::Unhex(s[i + 1]);
    const int lo = text::Unhex(s[i + 2]);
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
  // The language between the quotes is skipped; any charset other than these two drops the value.
  const std::string charset = text::Lower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentHexUnescape(v.substr(q2 + 1));
}

using ParamMap = std::map<std::string, std::string, std::less<>>;

// Joins "name*" and "name*0", "name*1*", ... into "name".
void joinContinuations(const std::map<std::string, ParamMap, std::less<>>& continuation,
                       ParamMap& params) {
  for (const auto& [key, pieces] : continuation) {
    // An unnumbered "key*" takes precedence over any numbered pieces of the same key.
    if (auto single = pieces.find(key + "*"); single != pieces.end()) {
      if (auto dec = decode2231(single->second)) params[key] = *dec;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are joined from 0 upward and the first missing number stops it, so title*0="a";
    // title*1*=%41 gives "aA", while a lone title*1 gives nothing.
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
      // Only piece 0 carries the charset'language' prefix; later extended pieces are plain
      // percent-encoding, and one that fails to decode is left out.
      if (n == 0) {
        if (auto dec = decode2231(it->second)) joined += *dec;
      } else if (auto dec = percentHexUnescape(it->second)) {
        joined += *dec;
      }
    }
    if (valid) params[key] = std::move(joined);
  }
}

}  // namespace

MediaType ParseMediaType(std::string_view v) {
  MediaType out;
  const std::string_view base = v.substr(0, v.find(';'));
  out.type = std::string(text::Trim(text::Lower(base)));
  if (auto err = checkMediaType(out.type)) return {std::string(), {}, err};
  std::map<std::string, ParamMap, std::less<>> continuation;
  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = text::TrimLeft(v);
    if (v.empty()) break;
    Param p = consumeMediaParam(v);
    if (p.key.empty()) {
      // consumeMediaParam left its input as rest; a lone semicolon ends parsing and keeps the
      // parameters already read.
      if (text::Trim(p.rest) == ";") break;  // a trailing semicolon is fine
      // Any other unparsable parameter keeps the type but drops all parameters.
      out.params.clear();
      out.err = errors::New("mime: invalid media parameter");
      return out;
    }
    ParamMap* pmap = &out.params;
    if (const auto star = p.key.find('*'); star != std::string::npos) {
      // Extended keys are grouped by the name before the star, e.g. filename*0 under filename, and
      // joined after the loop.
      pmap = &continuation[p.key.substr(0, star)];
    }
    // A repeated key is accepted only with the same value; a different one discards type and
    // parameters.
    if (auto it = pmap->find(p.key); it != pmap->end() && it->second != p.value) {
      return {std::string(), {}, errors::New("mime: duplicate parameter name")};
    }
    (*pmap)[p.key] = std::move(p.value);
    v = p.rest;
  }
  // Joined values overwrite plain ones of the same name: filename="a"; filename*=utf-8''b ends
  // with filename b.
  joinContinuations(continuation, out.params);
  return out;
}

}  // namespace http
