/*
 * Writes JSON text into out for strings, numbers and Value trees. appendString escapes strings and
 * appendFloat lays out finite doubles, returning false otherwise. appendValue walks a Value with
 * an explicit stack, writing scalars through appendScalar. compactMarshalerOutput re-checks bytes
 * a custom marshaler appended, using AppendCompact. Errors come back as errors::error, and nullptr
 * means success.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/json/encode.hpp"
#include "platform/json/errors.hpp"
#include "platform/json/scanner.hpp"
#include "platform/text/ascii.hpp"
#include "platform/utf8/utf8.hpp"

namespace json::detail {
namespace {


// Bytes that go out as they are: printable ASCII but " \ < > &.
constexpr std::array<bool, 256> kSafe = [] {
  // Bytes of 0x80 and above stay false, so they go through the UTF-8 check.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

}  // namespace

void appendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t start = 0;
  std::size_t i = 0;
  // Appends the pending run s[start, i) that needed no escaping.
  const auto flush = [&] { out.append(s.data() + start, i - start); };
  out += '"';
  while (i < n) {
    while (i < n && kSafe[p[i]]) ++i;
    if (i == n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      flush();
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control bytes, < > &
          out += "\\u00";
          out += text::kHexLower[b >> 4];
          out += text::kHexLower[b & 0xf];
      }
      start = ++i;
      continue;
    }
    const std::size_t size = utf8::ValidLength(p + i, n - i);
    if (size == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals, so Go escapes them.
    if (size == 3 && b == 0xe2 && p[i + 1] == 0x80 && (p[i + 2] & 0xfe) == 0xa8) {
      flush();
      out += "\\u202";
      out += text::kHexLower[p[i + 2] & 0xf];
      i += 3;
      start = i;
      continue;
    }
    // A valid multibyte sequence is not copied here; the next flush copies it with the run around
    // it.
    i += size;
  }
  flush();
  out += '"';
}

bool appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // The shortest digits that read back as v; Go lays them out as 'f' or 'e' by magnitude.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const double abs = std::fabs(v);
  // Outside [1e-6, 1e21) the exponent form stays. 1e-7 comes out of to_chars as "1e-07" and is
  // written "1e-7".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    const std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));  // e-07 becomes e-7
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return true;
  }
  // Otherwise the digits are laid out plainly. 123.45 is "1.2345e+02": exp 2, digits 12345, intLen
  // 3, giving "123.45". 1e-3 gives "0." then two zeros then "1". Zero gives "0", and negative zero
  // "-0".
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  // A '+' is skipped because from_chars does not accept one; a '-' is parsed as part of exp.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digits[24];
  std::size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.') digits[nd++] = c;
  }
  if (exp >= 0) {
    const auto intLen = static_cast<std::size_t>(exp) + 1;
    if (nd <= intLen) {
      out.append(digits, nd);
      out.append(intLen - nd, '0');
    } else {
      out.append(digits, intLen);
      out += '.';
      out.append(digits + intLen, nd - intLen);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
  return true;
}

errors::error unsupportedFloat(double v) {
  const char* text = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
  return std::make_shared<const UnsupportedValueError>(text);
}

errors::error wrapMarshalerError(std::string_view type, errors::error err) {
  return std::make_shared<const MarshalerError>(std::string(type), std::move(err));
}

// The marshaler's bytes after start are copied out, then re-appended compacted. On a syntax error
// AppendCompact leaves out at start, and the error is wrapped with offset 0.
errors::error compactMarshalerOutput(std::string& out, std::size_t start, std::string_view type) {
  const std::string raw = out.substr(start);
  out.resize(start);
  std::string err = AppendCompact(out, raw);
  if (err.empty()) return nullptr;
  return wrapMarshalerError(type, std::make_shared<const SyntaxError>(std::move(err), 0));
}

namespace {

// Null and any kind not listed write "null"; only a non-finite number can fail.
[[nodiscard]] errors::error appendScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      out += *v.GetBool() ? "true" : "false";
      break;
    case Value::Kind::Number:
      if (!appendFloat(out, *v.GetNumber())) return unsupportedFloat(*v.GetNumber());
      break;
    case Value::Kind::String:
      appendString(out, *v.GetString());
      break;
    default:
      out += "null";
  }
  return nullptr;
}

}  // namespace

// Without recursion: a decoded value may nest 10000 deep.
errors::error appendValue(std::string& out, const Value& v) {
  // An open container and the index of its next child to write. The pointers refer into v, which
  // must stay unchanged during the walk.
  struct Open {
    const Value* value;
    std::size_t next;
  };
  std::vector<Open> open;
  const auto enter = [&](const Value& c) {
    if (c.GetArray()) {
      out += '[';
    } else if (c.GetObject()) {
      out += '{';
    } else {
      return appendScalar(out, c);
    }
    open.push_back({&c, 0});
    return errors::error();
  };
  if (auto err = enter(v)) return err;
  while (!open.empty()) {
    Open& top = open.back();
    const Value::Array* array = top.value->GetArray();
    const Value::Object* object = top.value->GetObject();
    const std::size_t size = array ? array->size() : object->size();
    // All children are written, so the container is closed and the parent resumes.
    if (top.next == size) {
      out += array ? ']' : '}';
      open.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    if (i > 0) out += ',';
    if (object) {
      appendString(out, (*object)[i].key);
      out += ':';
    }
    // A non-finite number at any depth stops the walk at once, leaving what was already written in
    // out.
    if (auto err = enter(array ? (*array)[i] : (*object)[i].value)) return err;
  }
  return nullptr;
}

}  // namespace json::detail
