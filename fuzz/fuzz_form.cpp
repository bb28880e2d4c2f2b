// Request parameters as handlers read them: http::ParseRequestForm on a request whose method,
// Content-Type, query and body come from the input, and http::Form on its own. The form's
// decoder and the HTTP layer's http::ParseQuery read the same syntax independently, so on a
// URL-encoded text every key must have the same values, in the same order, in both; the
// pairs of a multipart body must be those ReadMultipartValues finds. Get of a key is always
// its first value.
//
// Input: one control byte, then  parameter "\n" query "\n" body  (missing parts are empty).
//   bits 0-2  the method: POST, PUT, PATCH, GET, DELETE, HEAD, OPTIONS, "post"
//   bits 3-4  the Content-Type: application/x-www-form-urlencoded followed by the parameter,
//             multipart/form-data; boundary= followed by the parameter, the parameter alone,
//             or none
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/form.hpp"
#include "platform/http/http.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_form: %s\n", what);
  std::abort();
}

// The pairs a form should hold: each key's values in order, and how many pairs in all.
struct Expected {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::size_t pairs = 0;

  void add(const http::Values& v) {
    for (const auto& [key, list] : v) {
      auto& to = values[key];
      to.insert(to.end(), list.begin(), list.end());
      pairs += list.size();
    }
  }
};

void checkGet(const http::Form& form, std::string_view key) {
  const std::vector<std::string> all = form.ValuesOf(key);
  // Comparing reads every byte of the view: ASan reports one that points outside the form.
  check(form.Get(key) == (all.empty() ? std::string_view() : std::string_view(all.front())),
        "Get is not the first value");
}

// The form's lookups scan every pair, so a text of thousands of keys is checked on 64 of them,
// spread over the key order; the number of pairs covers the rest.
void checkForm(const http::Form& form, const Expected& want) {
  check(form.size() == want.pairs, "the form holds another number of pairs");
  const std::size_t stride = want.values.size() / 64 + 1;
  std::size_t i = 0;
  for (const auto& [key, list] : want.values) {
    if (i++ % stride != 0) continue;
    check(form.ValuesOf(key) == list, "a key has other values");
    checkGet(form, key);
  }
  for (std::string_view key : {"", "timeout", "access_token"}) checkGet(form, key);
}

http::Values parseQuery(std::string_view text) {
  return http::ParseQuery(text).first;  // every well-formed pair, as the form keeps them
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"POST",   "PUT",  "PATCH",   "GET",
                                                  "DELETE", "HEAD", "OPTIONS", "post"};
  const unsigned ctl = data[0];
  const std::string_view method = kMethods[ctl & 7];
  const unsigned kind = (ctl >> 3) & 3;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto next = [&in] {
    const auto nl = in.find('\n');
    const std::string_view part = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return part;
  };
  const std::string_view param = next();
  const std::string_view query = next();
  const std::string_view body = in;

  const http::Values bodyPairs = parseQuery(body);
  const http::Values queryPairs = parseQuery(query);

  // The form's own decoder against ParseQuery, also where a second text is added to a form.
  {
    http::Form form;
    form.AddEncoded(std::string(body));
    form.AddEncoded(std::string(query));
    Expected want;
    want.add(bodyPairs);
    want.add(queryPairs);
    checkForm(form, want);
  }

  http::Request r;
  r.Method = std::string(method);
  r.RawQuery = std::string(query);
  r.Body = std::string(body);
  std::string contentType;
  switch (kind) {
    case 0:
      contentType = "application/x-www-form-urlencoded" + std::string(param);
      break;
    case 1:
      contentType = "multipart/form-data; boundary=" + std::string(param);
      break;
    case 2:
      contentType = std::string(param);
      break;
    default:
      break;
  }
  if (!contentType.empty()) r.Header.Set("Content-Type", contentType);
  const http::Form form = http::ParseRequestForm(r);

  // What the form holds: a URL-encoded body first (for the methods that send one), then the
  // query, then the values of a well-formed multipart body.
  const http::MediaType mt = http::ParseMediaType(contentType);
  const bool sendsBody = method == "POST" || method == "PUT" || method == "PATCH";
  const bool urlEncoded =
      !contentType.empty() && sendsBody && mt.type == "application/x-www-form-urlencoded";
  Expected want;
  if (urlEncoded) {
    want.add(bodyPairs);
    check(r.Body.empty(), "a URL-encoded body is not consumed");
  }
  want.add(queryPairs);
  if (!mt.err && mt.type == "multipart/form-data") {
    if (const auto b = mt.params.find("boundary"); b != mt.params.end()) {
      auto [values, err] = http::ReadMultipartValues(body, b->second);
      if (!err) want.add(values);
      check(r.Body.empty(), "a multipart body is not consumed");
    }
  }
  checkForm(form, want);
  return 0;
}
