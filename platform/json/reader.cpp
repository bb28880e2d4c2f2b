// Parsing into the tree of decode.hpp. Boost.JSON's basic_parser does the work; when it refuses
// an input, Go's scanner decides: a real syntax error gets Go's text, and the few inputs Go
// accepts but Boost does not (lone surrogate escapes, exponents too long for Boost) are read
// by a plain tokenizer that trusts the scanner's verdict.

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"
#include "platform/json/errors.hpp"
#include "platform/json/scanner.hpp"
#include "platform/utf8/utf8.hpp"

namespace json {

const errors::error& ErrEOF() {
  static const errors::error err = errors::New("EOF");
  return err;
}

const errors::error& ErrUnexpectedEOF() {
  static const errors::error err = errors::New("unexpected EOF");
  return err;
}

namespace detail {
namespace {

// Stacks that one thread's parses reuse; a parse started while one runs gets its own.
struct Scratch {
  std::vector<Node> values;
  std::vector<std::string_view> keys;
  std::string part;  // a string or number that arrives in pieces
  bool busy = false;
};

class ScratchLease {
 public:
  ScratchLease() {
    thread_local Scratch shared;
    if (shared.busy) {
      own_ = std::make_unique<Scratch>();
      s_ = own_.get();
    } else {
      s_ = &shared;
    }
    s_->busy = true;
  }
  ~ScratchLease() {
    if (own_) return;
    constexpr std::size_t kKeep = 1 << 14;  // do not hold on to a huge document's stacks
    if (s_->values.capacity() > kKeep) std::vector<Node>().swap(s_->values);
    if (s_->keys.capacity() > kKeep) std::vector<std::string_view>().swap(s_->keys);
    if (s_->part.capacity() > kKeep) std::string().swap(s_->part);
    s_->values.clear();
    s_->keys.clear();
    s_->part.clear();
    s_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& get() { return *s_; }

 private:
  Scratch* s_;
  std::unique_ptr<Scratch> own_;
};

bool hasBadUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8::ValidLength(p + i, s.size() - i);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

constexpr std::uint32_t kReplacement = 0xfffd;

// Copies the valid UTF-8 of s to w with each byte that starts no valid sequence as U+FFFD.
char* copyFixingUtf8(char* w, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8::ValidLength(p + i, s.size() - i);
    if (n == 0) {
      w = utf8::EncodeRune(w, kReplacement);
      ++i;
      continue;
    }
    std::memcpy(w, p + i, n);
    w += n;
    i += n;
  }
  return w;
}

// Builds the tree bottom-up from value events, the way Boost's own value_stack does.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view input, std::pmr::memory_resource* arena, Scratch& s)
      : input_(input), arena_(arena), s_(s) {}

  void value(const Node& n) { s_.values.push_back(n); }
  void key(std::string_view k) { s_.keys.push_back(k); }
  void string(std::string_view text) {
    Node n;
    n.kind = Kind::String;
    n.text = text;
    value(n);
  }
  void number(std::string_view literal) {
    Node n;
    n.kind = Kind::Number;
    n.text = literal;
    value(n);
  }
  void boolean(bool b) {
    Node n;
    n.kind = Kind::Bool;
    n.boolean = b;
    value(n);
  }
  void null() { value(Node{}); }

  void endArray(std::size_t count) {
    Node n;
    n.kind = Kind::Array;
    n.size = static_cast<std::uint32_t>(count);
    auto* items = allocate<Node>(count);
    std::copy(s_.values.end() - count, s_.values.end(), items);
    s_.values.resize(s_.values.size() - count);
    n.items = items;
    value(n);
  }

  void endObject(std::size_t count) {
    Node n;
    n.kind = Kind::Object;
    n.size = static_cast<std::uint32_t>(count);
    auto* members = allocate<Member>(count);
    const std::size_t v0 = s_.values.size() - count;
    const std::size_t k0 = s_.keys.size() - count;
    for (std::size_t i = 0; i < count; ++i) {
      members[i].key = s_.keys[k0 + i];
      members[i].value = s_.values[v0 + i];
    }
    s_.values.resize(v0);
    s_.keys.resize(k0);
    n.members = members;
    value(n);
  }

  // Text that stays valid as long as the document: the input itself where it can be.
  std::string_view keep(std::string_view s) {
    if (inInput(s)) return s;
    return copy(s);
  }

  // A decoded string's text, each byte that starts no valid UTF-8 sequence replaced by U+FFFD
  // (as Go decodes it).
  std::string_view text(std::string_view s) {
    if (!hasBadUtf8(s)) return keep(s);
    char* buf = allocate<char>(s.size() * 3);
    char* end = copyFixingUtf8(buf, s);
    return {buf, static_cast<std::size_t>(end - buf)};
  }

  std::string_view copy(std::string_view s) {
    char* buf = allocate<char>(s.size());
    if (!s.empty()) std::memcpy(buf, s.data(), s.size());
    return {buf, s.size()};
  }

  template <class T>
  T* allocate(std::size_t n) {
    if (n == 0) return nullptr;
    return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
  }

  const Node& root() const { return s_.values.back(); }
  std::string& part() { return s_.part; }

 private:
  bool inInput(std::string_view s) const {
    const std::less<const char*> less;
    return !less(s.data(), input_.data()) &&
           !less(input_.data() + input_.size(), s.data() + s.size());
  }

  std::string_view input_;
  std::pmr::memory_resource* arena_;
  Scratch& s_;
};

namespace bj = boost::json;

struct Handler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Handler(TreeBuilder* b) : tb(b) {}
  TreeBuilder* tb;

  // The last piece of a string or number, joined with the earlier pieces if any.
  std::string_view whole(std::string_view last) {
    std::string& part = tb->part();
    if (part.empty()) return last;
    part.append(last);
    return part;
  }
  std::string_view finishText(std::string_view last) {
    std::string_view t = tb->text(whole(last));
    tb->part().clear();
    return t;
  }
  bool number(bj::string_view last) {
    tb->number(tb->keep(whole(last)));
    tb->part().clear();
    return true;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    tb->endObject(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    tb->endArray(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    tb->part().append(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    tb->key(finishText(s));
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    tb->part().append(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    tb->string(finishText(s));
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    tb->part().append(s);
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) {
    tb->boolean(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    tb->null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Boost's parse of data: the whole of it, or (first) its first value. False when Boost
// refuses, or when more than white space follows a whole value.
bool boostParse(std::string_view data, bool first, Document& doc) {
  ScratchLease lease;
  TreeBuilder tb(data, doc.arena(), lease.get());
  bj::parse_options opts;
  opts.max_depth = 10000;  // the scanner's kMaxDepth
  opts.allow_invalid_utf8 = true;
  bj::basic_parser<Handler> p(opts, &tb);
  bj::error_code ec;
  const char* d = data.empty() ? "" : data.data();
  const std::size_t n = p.write_some(first, d, data.size(), ec);
  if (first && !ec && !p.done()) p.write_some(false, d + n, 0, ec);  // a bare number at the end
  if (ec || !p.done() || (!first && n != data.size())) return false;
  doc.setRoot(tb.root());
  return true;
}

std::int32_t hex4(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  std::int32_t r = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return -1;
    }
    r = r * 16 + v;
  }
  return r;
}

// A string literal's inside with its escapes decoded (they are valid: the scanner checked).
std::string_view unquote(std::string_view s, TreeBuilder& tb) {
  if (s.find('\\') == std::string_view::npos) return tb.text(s);
  char* buf = tb.allocate<char>(s.size() * 3);
  char* w = buf;
  for (std::size_t r = 0; r < s.size();) {
    const auto c = static_cast<unsigned char>(s[r]);
    if (c != '\\') {
      const std::size_t n =
          utf8::ValidLength(reinterpret_cast<const unsigned char*>(s.data()) + r, s.size() - r);
      if (n == 0) {
        w = utf8::EncodeRune(w, kReplacement);
        ++r;
      } else {
        std::memcpy(w, s.data() + r, n);
        w += n;
        r += n;
      }
      continue;
    }
    const char e = s[r + 1];
    switch (e) {
      case 'b':
        *w++ = '\b';
        break;
      case 'f':
        *w++ = '\f';
        break;
      case 'n':
        *w++ = '\n';
        break;
      case 'r':
        *w++ = '\r';
        break;
      case 't':
        *w++ = '\t';
        break;
      case 'u':
        break;
      default:
        *w++ = e;  // " \ /
    }
    if (e != 'u') {
      r += 2;
      continue;
    }
    std::int32_t rr = hex4(s, r);
    r += 6;
    if (rr >= 0xd800 && rr < 0xe000) {
      // A high surrogate with a low one after it is one rune; anything else is U+FFFD.
      const std::int32_t rr1 = hex4(s, r);
      if (rr < 0xdc00 && rr1 >= 0xdc00 && rr1 < 0xe000) {
        rr = 0x10000 + ((rr - 0xd800) << 10) + (rr1 - 0xdc00);
        r += 6;
      } else {
        rr = kReplacement;
      }
    }
    w = utf8::EncodeRune(w, static_cast<std::uint32_t>(rr));
  }
  return {buf, static_cast<std::size_t>(w - buf)};
}

// Reads a value the scanner has found valid, for the inputs Boost refuses.
void plainParse(std::string_view data, Document& doc) {
  ScratchLease lease;
  TreeBuilder tb(data, doc.arena(), lease.get());
  struct Open {
    bool object;
    std::size_t count;
  };
  std::vector<Open> open;
  bool expectKey = false;
  const auto valueDone = [&] {
    if (!open.empty()) ++open.back().count;
  };
  for (std::size_t i = 0; i < data.size();) {
    const char c = data[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ':':
        ++i;
        break;
      case ',':
        expectKey = open.back().object;
        ++i;
        break;
      case '{':
      case '[':
        open.push_back({c == '{', 0});
        expectKey = c == '{';
        ++i;
        break;
      case '}':
      case ']':
        if (c == '}') {
          tb.endObject(open.back().count);
        } else {
          tb.endArray(open.back().count);
        }
        open.pop_back();
        valueDone();
        expectKey = false;
        ++i;
        break;
      case '"': {
        std::size_t j = i + 1;
        while (data[j] != '"') j += data[j] == '\\' ? 2 : 1;
        const std::string_view text = unquote(data.substr(i + 1, j - i - 1), tb);
        if (expectKey) {
          tb.key(text);
          expectKey = false;
        } else {
          tb.string(text);
          valueDone();
        }
        i = j + 1;
        break;
      }
      case 't':
      case 'f':
      case 'n':
        if (c == 'n') {
          tb.null();
        } else {
          tb.boolean(c == 't');
        }
        i += c == 'f' ? 5 : 4;
        valueDone();
        break;
      default: {
        const auto inNumber = [](char d) {
          return (d >= '0' && d <= '9') || d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-';
        };
        std::size_t j = i;
        while (j < data.size() && inNumber(data[j])) ++j;
        tb.number(data.substr(i, j - i));
        i = j;
        valueDone();
      }
    }
  }
  doc.setRoot(tb.root());
}

// Decimal exponent of the first non-zero digit of a JSON number (saturated), which tells an
// overflow from an underflow.
std::int64_t leadingExponent(std::string_view s) {
  const auto endOfMantissa = [&](std::size_t i) {
    return i >= s.size() || s[i] == 'e' || s[i] == 'E';
  };
  std::size_t i = s[0] == '-' ? 1 : 0;
  std::int64_t intDigits = 0;
  std::int64_t firstInt = -1;  // index of the first non-zero integer digit
  for (; !endOfMantissa(i) && s[i] != '.'; ++i, ++intDigits) {
    if (firstInt < 0 && s[i] != '0') firstInt = intDigits;
  }
  std::int64_t fracDigits = 0;
  std::int64_t firstFrac = 0;  // 1-based position of the first non-zero fraction digit
  if (!endOfMantissa(i) && s[i] == '.') {
    for (++i; !endOfMantissa(i); ++i) {
      ++fracDigits;
      if (firstFrac == 0 && s[i] != '0') firstFrac = fracDigits;
    }
  }
  const std::int64_t lead = firstInt >= 0 ? intDigits - 1 - firstInt : -firstFrac;
  std::int64_t e = 0;
  if (i < s.size()) {
    ++i;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    for (; i < s.size(); ++i) e = std::min<std::int64_t>(e * 10 + (s[i] - '0'), 1'000'000'000);
    if (neg) e = -e;
  }
  return lead + e;
}

}  // namespace

errors::error ParseWhole(std::string_view data, Document& doc) {
  if (boostParse(data, false, doc)) return nullptr;
  return ParseWholePlain(data, doc);
}

errors::error ParseWholePlain(std::string_view data, Document& doc) {
  std::int64_t offset = 0;
  std::string msg = CheckValid(data, &offset);
  if (!msg.empty()) return std::make_shared<const SyntaxError>(std::move(msg), offset);
  plainParse(data, doc);
  return nullptr;
}

errors::error ParseFirst(std::string_view data, Document& doc) {
  if (boostParse(data, true, doc)) return nullptr;
  FirstValue first = ScanFirst(data);
  if (first.err == "EOF") return ErrEOF();
  if (first.err == "unexpected EOF") return ErrUnexpectedEOF();
  if (!first.err.empty()) return std::make_shared<const SyntaxError>(first.err, first.offset);
  plainParse(data.substr(0, first.end), doc);
  return nullptr;
}

std::optional<double> ParseFloat(std::string_view literal) {
  double d = 0;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (res.ec == std::errc()) return d;
  if (res.ec != std::errc::result_out_of_range) return std::nullopt;
  // Go: too large is a range error, too small rounds to zero.
  if (leadingExponent(literal) > 0) return std::nullopt;
  return literal[0] == '-' ? -0.0 : 0.0;
}

namespace {

void appendRaw(std::string& out, const Node& n) {
  switch (n.kind) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      out += n.boolean ? "true" : "false";
      break;
    case Kind::Number:
      out += n.text;
      break;
    case Kind::String:
      appendString(out, n.text);
      break;
    case Kind::Array:
      out += '[';
      for (std::uint32_t i = 0; i < n.size; ++i) {
        if (i) out += ',';
        appendRaw(out, n.items[i]);
      }
      out += ']';
      break;
    case Kind::Object:
      out += '{';
      for (std::uint32_t i = 0; i < n.size; ++i) {
        if (i) out += ',';
        appendString(out, n.members[i].key);
        out += ':';
        appendRaw(out, n.members[i].value);
      }
      out += '}';
      break;
  }
}

}  // namespace

std::string RawJSON(const Node& n) {
  std::string out;
  appendRaw(out, n);
  return out;
}

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  for (std::size_t i = 0; i < key.size();) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
      ++i;
      continue;
    }
    const std::size_t n = utf8::ValidLength(p + i, key.size() - i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    const std::string_view rune = key.substr(i, n);
    if (rune == "\xe2\x84\xaa") {  // U+212A KELVIN SIGN folds with k
      out += 'K';
    } else if (rune == "\xc5\xbf") {  // U+017F LATIN SMALL LETTER LONG S folds with s
      out += 'S';
    } else {
      out += rune;
    }
    i += n;
  }
  return out;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "";
}

namespace {

// The keys from the top-level record down to the current field, joined by dots.
std::string fieldPath(const Frame* frame) {
  std::vector<std::string_view> keys;
  for (const Frame* f = frame; f; f = f->parent) keys.push_back(f->key);
  std::string path;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!path.empty()) path += '.';
    path += *it;
  }
  return path;
}

}  // namespace

void State::saveTypeError(std::string value, std::string type) {
  if (saved) return;
  if (!frame) {
    saved = std::make_shared<const UnmarshalTypeError>(std::move(value), std::move(type));
    return;
  }
  saved = std::make_shared<const UnmarshalTypeError>(
      std::move(value), std::move(type), std::string(frame->structName), fieldPath(frame));
}

void State::setFatal(errors::error err) {
  const auto* te = errors::As<UnmarshalTypeError>(err);
  if (!te || !frame) {
    fatal = std::move(err);
    return;
  }
  // Go puts the field being decoded into a custom decoder's type error, as into its own.
  std::string path = fieldPath(frame);
  if (!te->Field().empty()) path += "." + te->Field();
  fatal = std::make_shared<const UnmarshalTypeError>(
      te->Value(), te->Type(), std::string(frame->structName), std::move(path));
}

namespace {

// A scalar for an interface{}; a number out of range becomes nil (inside arrays and objects).
Value scalarValue(const Node& n, State& st) {
  switch (n.kind) {
    case Kind::Bool:
      return n.boolean;
    case Kind::String:
      return std::string(n.text);
    case Kind::Number:
      if (auto d = ParseFloat(n.text)) return *d;
      st.saveTypeError("number " + std::string(n.text), "float64");
      return {};
    default:
      return {};
  }
}

bool isContainer(const Node& n) {
  return n.kind == Kind::Array || n.kind == Kind::Object;
}

// The interface{} of an array or object, built without recursion: nesting may go 10000 deep.
Value containerValue(const Node& root, State& st) {
  struct Open {
    explicit Open(const Node* n) : node(n) {}
    const Node* node;
    std::uint32_t next = 0;
    Value::Array array;
    Value::Object object;
  };
  std::vector<Open> open;
  open.emplace_back(&root);
  for (;;) {
    Open& top = open.back();
    if (top.next == top.node->size) {
      Value done = top.node->kind == Kind::Array ? Value(std::move(top.array))
                                                 : Value(std::move(top.object));
      open.pop_back();
      if (open.empty()) return done;
      Open& parent = open.back();
      if (parent.node->kind == Kind::Array) {
        parent.array.push_back(std::move(done));
      } else {
        parent.object.push_back(
            {std::string(parent.node->members[parent.next - 1].key), std::move(done)});
      }
      continue;
    }
    const std::uint32_t i = top.next++;
    const bool isArray = top.node->kind == Kind::Array;
    const Node& child = isArray ? top.node->items[i] : top.node->members[i].value;
    if (isContainer(child)) {
      Open next(&child);
      if (child.kind == Kind::Array) next.array.reserve(child.size);
      if (child.kind == Kind::Object) next.object.reserve(child.size);
      open.push_back(std::move(next));  // top may move: not used after this
    } else if (isArray) {
      top.array.push_back(scalarValue(child, st));
    } else {
      top.object.push_back({std::string(top.node->members[i].key), scalarValue(child, st)});
    }
  }
}

}  // namespace

void DecodeValue(const Node& n, Value& out, State& st) {
  if (n.kind == Kind::Number) {
    // Go leaves the interface as it was when the number does not fit a float64.
    if (auto d = ParseFloat(n.text)) {
      out = *d;
    } else {
      st.saveTypeError("number " + std::string(n.text), "float64");
    }
    return;
  }
  out = isContainer(n) ? containerValue(n, st) : scalarValue(n, st);
}

}  // namespace detail
}  // namespace json
