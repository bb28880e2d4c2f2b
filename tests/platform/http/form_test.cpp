// Form parsing: media types, multipart bodies, and which body is read for which request, by
// the rules of Go's r.FormValue that callers rely on.

#include "platform/http/form.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Params = std::map<std::string, std::string, std::less<>>;

struct MediaCase {
  std::string in;
  std::string type;
  Params params;
  // An empty string here means ParseMediaType should report no error; the test compares Error()
  // text against it.
  std::string err;  // "" for none
};

// Makes gtest name a failing case by its quoted input instead of dumping the struct's bytes.
void PrintTo(const MediaCase& c, std::ostream* os) {
  *os << '"' << c.in << '"';
}

class MediaTypeTest : public ::testing::TestWithParam<MediaCase> {};

TEST_P(MediaTypeTest, Parses) {
  const MediaCase& c = GetParam();
  const http::MediaType mt = http::ParseMediaType(c.in);
  EXPECT_EQ(mt.type, c.type);
  EXPECT_EQ(mt.params, c.params);
  // A missing error is compared as "", so a case with no error expects mt.err to be null.
  EXPECT_EQ(mt.err ? mt.err->Error() : "", c.err);
}

// Parameter names come out lower-cased. Quoted values lose only the backslash before a quote, so
// \d stays. name*=UTF-8''… is percent-decoded, and a*0, a*1* (decoded) and a*2 join into "abcde".
// A repeated name with the same value is accepted, but a=1 then A=2 fails and clears the type. A
// malformed parameter keeps the type with the error.
INSTANTIATE_TEST_SUITE_P(
    Values, MediaTypeTest,
    ::testing::Values(
        MediaCase{"text/plain", "text/plain", {}, ""},
        MediaCase{" Multipart/Form-Data ; Boundary=\"a b;\\\"c\\d\" ; x=1;",
                  "multipart/form-data",
                  {{"boundary", "a b;\"c\\d"}, {"x", "1"}},
                  ""},
        MediaCase{"form-data; name*=UTF-8''t%69me%6Fut", "form-data", {{"name", "timeout"}}, ""},
        MediaCase{"x/y; a*0=ab; a*1*=%63d; a*2=e", "x/y", {{"a", "abcde"}}, ""},
        MediaCase{"x/y; a=1; a=1", "x/y", {{"a", "1"}}, ""},
        MediaCase{"x/y; a=1; A=2", "", {}, "mime: duplicate parameter name"},
        MediaCase{"application/x-www-form-urlencoded; charset",
                  "application/x-www-form-urlencoded",
                  {},
                  "mime: invalid media parameter"},
        MediaCase{"x/y; a=\"open", "x/y", {}, "mime: invalid media parameter"},
        MediaCase{"", "", {}, "mime: no media type"},
        MediaCase{"text/", "", {}, "mime: expected token after slash"},
        MediaCase{"text plain", "", {}, "mime: expected slash after first token"},
        MediaCase{"text/plain/x", "", {}, "mime: unexpected content after media subtype"}));

// ok says whether ReadMultipartValues returned no error. On failure values must be empty, even
// when complete parts came before the fault.
struct MultipartCase {
  std::string name;
  std::string body;
  std::vector<std::pair<std::string, std::string>> values;  // in order
  bool ok;
};

void PrintTo(const MultipartCase& c, std::ostream* os) {
  *os << c.name;
}

class MultipartTest : public ::testing::TestWithParam<MultipartCase> {};

TEST_P(MultipartTest, ReadsTheValues) {
  const MultipartCase& c = GetParam();
  // "b0" is the boundary that part() writes and that every body below uses.
  auto [values, err] = http::ReadMultipartValues(c.body, "b0");
  EXPECT_EQ(err == nullptr, c.ok) << (err ? err->Error() : "");
  // Flattens the key→values result into pairs, so "in order" means key order, then each key's
  // value order.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [key, vs] : values) {
    for (const auto& v : vs) got.emplace_back(key, v);
  }
  EXPECT_EQ(got, c.values);
}

// Builds one part: delimiter line, a Content-Disposition header, a blank line, then the value. The
// trailing line end belongs to the next delimiter, not the value. For example, part("form-data;
// name=a", "1") gives "--b0\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n".
std::string part(std::string_view disposition, std::string_view value,
                 std::string_view nl = "\r\n") {
  return "--b0" + std::string(nl) + "Content-Disposition: " + std::string(disposition) +
         std::string(nl) + std::string(nl) + std::string(value) + std::string(nl);
}

// "--b0x" inside a value is kept as data, while "--b0 x" fails the read. A header cut off mid-part
// ends the form with what was read, but a missing closing delimiter fails. File parts,
// non-form-data parts and nameless parts are skipped. A 5000-byte preamble line is refused.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MultipartTest,
    ::testing::Values(
        MultipartCase{"two_fields",
                      "ignored preamble\r\n" + part("form-data; name=a", "1") +
                          part("form-data; name=\"a\"", "2\r\n--b0x") + "--b0--\r\nepilogue",
                      {{"a", "1"}, {"a", "2\r\n--b0x"}},
                      true},
        MultipartCase{
            "lf_lines", part("form-data; name=t", "5s", "\n") + "--b0--", {{"t", "5s"}}, true},
        MultipartCase{"file_and_nameless_parts_skipped",
                      part("form-data; name=f; filename=\"x.txt\"", "data") +
                          part("attachment; name=n", "v") + part("form-data", "w") + "--b0--",
                      {},
                      true},
        MultipartCase{"folded_header",
                      "--b0\r\nContent-Disposition: form-data;\r\n name=t\r\n\r\n1m\r\n--b0--",
                      {{"t", "1m"}},
                      true},
        MultipartCase{"empty_value_before_delimiter",
                      "--b0\r\nContent-Disposition: form-data; name=t\r\n\r\n--b0--",
                      {{"t", ""}},
                      true},
        MultipartCase{"header_cut_off_ends_the_form",
                      part("form-data; name=a", "1") + "--b0\r\nContent-Disposition: form-data",
                      {{"a", "1"}},
                      true},
        MultipartCase{"no_closing_delimiter", part("form-data; name=a", "1"), {}, false},
        MultipartCase{"value_never_ends",
                      "--b0\r\nContent-Disposition: form-data; name=a\r\n\r\n1",
                      {},
                      false},
        MultipartCase{"text_after_delimiter",
                      "--b0\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--b0 x\r\n"
                      "--b0--",
                      {},
                      false},
        MultipartCase{"malformed_header",
                      "--b0\r\nContent Disposition: form-data; name=a\r\n\r\n1\r\n--b0--",
                      {},
                      false},
        MultipartCase{"empty", "", {}, false},
        MultipartCase{"long_preamble_line", std::string(5000, 'x') + "\r\n--b0--", {}, false}));

struct RequestCase {
  std::string name;
  std::string method;
  std::string contentType;
  std::string query;
  std::string body;
  std::vector<std::string> timeouts;  // every "timeout" value, in order
  // What is left of r.Body after parsing, showing whether the form read consumed it.
  std::string bodyAfter;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestFormTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestFormTest, FindsTheValuesAndConsumesFormBodies) {
  const RequestCase& c = GetParam();
  http::Request r;
  r.Method = c.method;
  r.RawQuery = c.query;
  r.Body = c.body;
  // Cases with an empty contentType send no Content-Type header at all.
  if (!c.contentType.empty()) r.Header.Set("Content-Type", c.contentType);
  const http::Form form = http::ParseRequestForm(r);
  // For urlencoded bodies, body values come before query values ("b", "q"). For multipart, the
  // query comes first ("q", "m").
  EXPECT_EQ(form.ValuesOf("timeout"), c.timeouts);
  EXPECT_EQ(r.Body, c.bodyAfter);
}

const std::string kUrl = "application/x-www-form-urlencoded";
// 10 << 20 is 10485760, so this body passes 10 MiB. The expected remainder starts at byte (10 <<
// 20) + 1: that many bytes are read, the body's values are dropped, and only the query's "q"
// survives.
const std::string kBig = "timeout=1s&pad=" + std::string(10 << 20, 'x');

// Query pairs with a bad escape or a semicolon are dropped alone. A GET keeps its urlencoded body
// unread, yet multipart is read for a GET. Multipart without a boundary, or another type, leaves
// the body as it was.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestFormTest,
    ::testing::Values(
        RequestCase{"query_only",
                    "POST",
                    "",
                    "timeout=1s&timeout=2s",
                    "timeout=3s",
                    {"1s", "2s"},
                    "timeout=3s"},
        RequestCase{
            "bad_query_pairs_dropped", "POST", "", "a=%zz&timeout=1s;x&timeout=2s", "", {"2s"}, ""},
        RequestCase{
            "body_then_query", "PATCH", kUrl, "timeout=q", "timeout=b&x=%zz", {"b", "q"}, ""},
        RequestCase{"get_keeps_form_body", "GET", kUrl, "", "timeout=b", {}, "timeout=b"},
        RequestCase{"form_over_10mib",
                    "POST",
                    kUrl,
                    "timeout=q",
                    kBig + "tail",
                    {"q"},
                    kBig.substr((10 << 20) + 1) + "tail"},
        RequestCase{"multipart_any_method",
                    "GET",
                    "multipart/form-data; boundary=b0",
                    "timeout=q",
                    "--b0\r\nContent-Disposition: form-data; name=timeout\r\n\r\nm\r\n--b0--",
                    {"q", "m"},
                    ""},
        RequestCase{"multipart_without_boundary",
                    "POST",
                    "multipart/form-data",
                    "",
                    "--b0\r\n",
                    {},
                    "--b0\r\n"},
        RequestCase{"other_type", "POST", "text/plain", "", "timeout=b", {}, "timeout=b"}));

}  // namespace

// Decoding in place must never let one pair's bytes leak into another's, whatever escapes
// or malformed pairs stand between them.
TEST(Form, DecodesPairsInPlace) {
  http::Form form;
  // Pairs are split on & before decoding, so %3D and %26 land in the key and value. Pairs with
  // "%zz", a truncated "%4" or a semicolon are dropped. "&&" adds nothing, while "=e" gives the
  // empty key. "k%201" and "k+1" both decode to "k 1", and a bare "z" gets "".
  form.AddEncoded("a%3Db=c%26d&x=%zz&k+1=v+1&&=e&t=1s;x&k%201=second&%41=%42&y=%4&z");
  // A second call appends to keys already present, so "k 1" gains "third".
  form.AddEncoded("k+1=third&q=%7e");
  form.Add("m", "multi");
  struct Case {
    std::string key;
    std::vector<std::string> values;
  } cases[] = {
      {"a=b", {"c&d"}}, {"x", {}},   {"k 1", {"v 1", "second", "third"}},
      {"", {"e"}},      {"t", {}},   {"A", {"B"}},
      {"y", {}},        {"z", {""}}, {"q", {"~"}},
      {"m", {"multi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(form.ValuesOf(c.key), c.values);
    // Get gives the first value or "", so it cannot tell "z" (value "") from "x" (absent);
    // ValuesOf can.
    EXPECT_EQ(form.Get(c.key), c.values.empty() ? "" : c.values.front());
  }
  // size() counts values, not keys: 1 + 3 + 1 + 1 + 1 + 1 + 1 gives 9, across 7 keys.
  EXPECT_EQ(form.size(), 9u);
}
