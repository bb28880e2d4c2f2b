/*
 * Checks the utf8 helpers. AppendQuoted must quote text and escape what is invalid or not
 * printable, DecodeRune must report the right code point and byte width for valid and malformed
 * input, RuneCount must count bytes that fail to decode one by one, and AppendRune must replace
 * code points that cannot be encoded. Every check compares exact bytes.
 */
#include "platform/utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace utf8 {
namespace {

TEST(AppendQuoted, EscapesLikeGoQuote) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[]{
      {"", R"("")"},
      {"Starting VYR dashboard", R"("Starting VYR dashboard")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"line1\nline2", R"("line1\nline2")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // U+FFFD itself is printable
      {"a\xffz", R"("a\xffz")"},                      // not UTF-8
      {"\xc3", R"("\xc3")"},                          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xee\x80\x80", R"("\ue000")"},                // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag (format)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},        // noncharacter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The "x=" prefix checks that AppendQuoted appends rather than overwrites.
    std::string out = "x=";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x=" + std::string(c.want));
  }
}

TEST(AppendQuoted, AsciiOnlyEscapesEveryNonAsciiRune) {
  std::string out;
  AppendQuoted(out, "caf\xc3\xa9 \xf0\x9f\x98\x80 \xff", true);
  EXPECT_EQ(out, R"("caf\u00e9 \U0001f600 \xff")");
}

TEST(DecodeRune, AcceptsWhatGoAcceptsAndNothingElse) {
  struct Case {
    std::string_view in;
    char32_t r;
    std::size_t width;
  };
  // Malformed input yields RuneError with width 1, so a caller steps one byte at a time. A real
  // U+FFFD has the same r but width 3, so the width is what tells the two apart.
  const Case cases[]{
      {"a", 'a', 1},
      {"\xc3\xa9", 0xe9, 2},
      {"\xe2\x82\xac", 0x20ac, 3},
      {"\xef\xbf\xbd", RuneError, 3},  // U+FFFD spelled out is valid
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xf4\x8f\xbf\xbf", MaxRune, 4},
      {"\xc3", RuneError, 1},  // cut short
      {"\xe2\x82", RuneError, 1},
      {"\xc0\xaf", RuneError, 1},  // overlong
      {"\xe0\x80\xaf", RuneError, 1},
      {"\xed\xa0\x80", RuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", RuneError, 1},  // past U+10FFFF
      {"\x80", RuneError, 1},              // lone continuation byte
      {"\xff", RuneError, 1},
  };
  for (const auto& c : cases) {
    const Rune d = DecodeRune(c.in);
    EXPECT_EQ(d.r, c.r) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(std::string(c.in));
  }
  // a (1) + é (1) + \xff (1) + \xe2 and \x82 counted one each (2) = 5.
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff\xe2\x82"), 5u);  // a, e-acute, and three bad bytes
}

TEST(AppendRune, ReplacesWhatCannotBeEncoded) {
  std::string out;
  // The surrogate 0xd800 and 0x110000, which lies above MaxRune, each come out as EF BF BD, the
  // encoding of U+FFFD.
  for (char32_t r :
       {char32_t{'x'}, char32_t{0xe9}, char32_t{0xd800}, char32_t{0x1f600}, char32_t{0x110000}}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "x\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80\xef\xbf\xbd");
}

}  // namespace
}  // namespace utf8
