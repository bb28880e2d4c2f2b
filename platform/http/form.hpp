#pragma once
// Request parameters: the query, and a URL-encoded or multipart form body, which the lookup
// reads (and so consumes), found by the rules of Go's r.FormValue. Written by hand: clients
// that send parameters in a form body rely on those exact rules (which body is read for which
// method, which value wins, what a malformed body gives), which no packaged library follows.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace http {

// A Content-Type or Content-Disposition value: the media type in lower case, its parameters
// (names in lower case, RFC 2231 "name*" and "name*0", "name*1" pieces joined), and the
// error. A malformed parameter still returns the media type (with no parameters), so that the
// form it names is read anyway (Go's mime.ParseMediaType).
struct MediaType {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
  errors::error err;
};
[[nodiscard]] MediaType ParseMediaType(std::string_view v);

// The values of a multipart form: the fields of form-data parts without a filename, in
// order. Any malformed part fails the whole form. A part sent with Content-Transfer-Encoding
// quoted-printable keeps its encoded text. (Go's multipart.Reader.ReadForm, values only.)
[[nodiscard]] std::pair<Values, errors::error> ReadMultipartValues(std::string_view body,
                                                                   std::string_view boundary);

// The parameters of a request, as r.FormValue searches them: every well-formed pair in the
// order of the search (a key's first value wins). Keys and values live decoded in one block
// of text, with 16 bytes of index per pair, so that a form costs little more than its own
// size however many pairs it holds; a URL-encoded body is decoded where it lies.
class Form {
 public:
  // The first value of key; empty when there is none.
  [[nodiscard]] std::string_view Get(std::string_view key) const;
  // Every value of key, in order.
  [[nodiscard]] std::vector<std::string> ValuesOf(std::string_view key) const;
  [[nodiscard]] std::size_t size() const { return pairs_.size(); }

  // Takes over an encoded query or body and adds its pairs, decoding them in place; a pair
  // that does not decode is dropped, with no error (the rules of Go's url.ParseQuery). It
  // reads what ParseQuery reads, and fuzz_form holds it to ParseQuery; it splits and decodes
  // by itself because ParseQuery's map of strings would cost far more than the body.
  void AddEncoded(std::string encoded);
  void Add(std::string_view key, std::string_view value);

 private:
  struct Pair {
    std::uint32_t key, keyLen, value, valueLen;
  };
  [[nodiscard]] std::string_view keyOf(const Pair& p) const {
    return {text_.data() + p.key, p.keyLen};
  }
  [[nodiscard]] std::string_view valueOf(const Pair& p) const {
    return {text_.data() + p.value, p.valueLen};
  }

  std::string text_;
  std::vector<Pair> pairs_;
};

// The parameters r.FormValue searches, by the rules of Go's r.ParseMultipartForm (without
// its caching):
// - POST, PUT or PATCH with Content-Type application/x-www-form-urlencoded: the body's pairs
//   (up to 10 MiB; a larger body gives none), then the query's;
// - Content-Type multipart/form-data with a boundary, any method: the query's pairs, then
//   the form's fields (none when the form is malformed);
// - otherwise the query alone.
// The body is consumed by either kind of form (emptied; a URL-encoded body over 10 MiB loses
// its first 10 MiB + 1 bytes, what a limited read takes). Parse errors are dropped, as
// FormValue drops them.
[[nodiscard]] Form ParseRequestForm(Request& r);

// Which form body ParseRequestForm would read from r, judged from its method and headers
// alone.
enum class FormBody { kNone, kURLEncoded, kMultipart };
[[nodiscard]] FormBody FormBodyOf(const Request& r);

// The most of a URL-encoded body that ParseRequestForm reads: a larger one gives no pairs.
inline constexpr std::size_t kMaxFormSize = 10 << 20;
// The most that the names and values of a multipart form may take (Go's 32 MiB of memory
// plus 10 MiB for values): a larger form fails with "multipart: message too large".
inline constexpr std::size_t kMaxMultipartValues = (32 << 20) + (10 << 20);

}  // namespace http
