// Headers, queries, sniffing and the buffered writer, without sockets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/http.hpp"

namespace {

// Each case pairs a raw key with its expected canonical form. The first letter and each letter
// after a hyphen become upper case and the rest lower case, so "-x" gives "-X". A key holding a
// byte outside the token characters, such as the space or the non-ASCII bytes, comes back
// unchanged. The empty key stays empty.
TEST(Header, KeysFoldToCanonicalForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"-x", "-X"},
      {"", ""},
      {"bad key", "bad key"},  // not a token: left alone
      {"m\xC3\xBCnchen", "m\xC3\xBCnchen"},
  };
  // The input is streamed into the failure message, so a failing case names its own key.
  for (const auto& c : cases) EXPECT_EQ(http::CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Every spelling maps to one canonical key. Add appends to that key's list, Set replaces the whole
// list, and Get returns only the first value.
TEST(Header, CaseInsensitiveMultiValued) {
  http::Header h;
  h.Add("accept", "a");
  h.Add("ACCEPT", "b");
  h.Set("x-id", "1");
  h.Set("X-Id", "2");
  EXPECT_EQ(h.Get("Accept"), "a");
  EXPECT_EQ(h.Values("aCcEpT"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Values("X-ID"), (std::vector<std::string>{"2"}));
  // A missing key gives an empty string from Get and an empty vector from Values; neither call
  // fails.
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Values("missing").empty());

  // Iteration yields one entry per key, spelled canonically, however many values the key holds.
  std::vector<std::string> keys;
  for (const auto& [k, v] : h) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Accept", "X-Id"}));

  // Del accepts any spelling and removes only the matching key; X-Id survives.
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_TRUE(h.Has("x-id"));
}

TEST(Query, ParsesAsGo) {
  struct Case {
    std::string raw;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
    // "<nil>" is the text expected for no error. The cases show that a segment containing ';' or a
    // bad escape is dropped, but later pairs still parse. The error names the first bad escape
    // ("%zz", not "%4"). '+' decodes to a space and "%2B" to a plus. A key without '=' gets one
    // empty value, empty segments between "&&" are skipped, and "=v" gives the empty key.
    std::string err;
  } cases[] = {
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, "<nil>"},
      {"access_token=x%2By+z&flag", {{"access_token", {"x+y z"}}, {"flag", {""}}}, "<nil>"},
      {"&&=v&k=", {{"", {"v"}}, {"k", {""}}}, "<nil>"},
      {"a=1;b=2&c=3", {{"c", {"3"}}}, "invalid semicolon separator in query"},
      {"a=%zz&b=%4&c=ok", {{"c", {"ok"}}}, "invalid URL escape \"%zz\""},
      {"k%=v", {}, "invalid URL escape \"%\""},
      {"", {}, "<nil>"},
  };
  for (const auto& c : cases) {
    auto [values, err] = http::ParseQuery(c.raw);
    EXPECT_EQ(errors::Text(err), c.err) << c.raw;
    // Copying into a vector of pairs makes the comparison check the iteration order of the parsed
    // keys, not only their contents.
    std::vector<std::pair<std::string, std::vector<std::string>>> got(values.begin(), values.end());
    EXPECT_EQ(got, c.want) << c.raw;
  }
  // Path unescaping decodes "%2F" to a slash but keeps '+' literal, unlike the query decoding
  // above; .first is the decoded string.
  EXPECT_EQ(http::PathUnescape("/a%2Fb+c").first, "/a/b+c");
}

TEST(Sniff, CommonContentTypes) {
  using namespace std::string_literals;
  // The s suffix builds std::string values that keep embedded NUL bytes; a plain literal would
  // stop at the first NUL. The cases show several rules: leading whitespace is skipped before the
  // HTML and XML signatures, and "<HTML>" matches regardless of case while "<htmlx>" does not.
  // JSON is reported as text. A \x01 byte makes the data octet-stream, but ESC does not.
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"{\"agentid\":\"x\"}\n", "text/plain; charset=utf-8"},
      {"404 page not found\n", "text/plain; charset=utf-8"},
      {"  <!doctype html><p>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"abc\x01"s, "application/octet-stream"},
      {"text \x1b[0m escape", "text/plain; charset=utf-8"},  // ESC is not binary to Go
  };
  // c.data is printed on failure, so binary cases may show raw bytes.
  for (const auto& c : cases) EXPECT_EQ(http::DetectContentType(c.data), c.want) << c.data;
}

// The first WriteHeader fixes the status. A later call is ignored and reported exactly once
// through the log callback.
TEST(Recorder, FirstStatusWinsAndFreezesHeaders) {
  std::vector<std::string> logged;
  // The callback receives each diagnostic line the recorder emits; it is captured here to check
  // the exact text.
  http::ResponseRecorder w([&](std::string_view m) { logged.emplace_back(m); });
  w.Header().Set("X-Before", "1");
  w.WriteHeader(http::StatusCreated);
  // Set after the status is written, so HeaderMap below must not show it: the recorded headers are
  // those present at WriteHeader.
  w.Header().Set("X-After", "1");
  w.WriteHeader(418);
  w.Write("ab");
  w.Write("c");
  EXPECT_EQ(w.Code(), http::StatusCreated);
  EXPECT_TRUE(w.HeaderMap().Has("X-Before"));
  EXPECT_FALSE(w.HeaderMap().Has("X-After"));
  // Writes after the status accumulate in order: "ab" then "c".
  EXPECT_EQ(w.Body(), "abc");
  EXPECT_EQ(logged, std::vector<std::string>{"http: superfluous response.WriteHeader call"});

  // A recorder built with no log callback. A 204 status forbids a body, so the Write is discarded.
  http::ResponseRecorder none;
  none.WriteHeader(http::StatusNoContent);
  none.Write("dropped");
  EXPECT_EQ(none.Body(), "");
}

TEST(Recorder, ErrorReplacesContentHeaders) {
  http::ResponseRecorder w;
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", "99");
  // http::Error overwrites the handler's Content-Type, adds nosniff, removes Content-Length and
  // appends a newline to the message.
  http::Error(w, "bad thing", http::StatusBadRequest);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.Body(), "bad thing\n");
  EXPECT_EQ(w.HeaderMap().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.HeaderMap().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.HeaderMap().Has("Content-Length"));

  http::ResponseRecorder nf;
  // A default-constructed request that no server has handled.
  http::Request r;
  http::NotFound(nf, r);
  EXPECT_EQ(nf.Code(), 404);
  EXPECT_EQ(nf.Body(), "404 page not found\n");
  // Its context has not ended, so Err gives nullptr.
  EXPECT_EQ(r.Context()->Err(), nullptr);  // an unserved request has Background
}

}  // namespace
