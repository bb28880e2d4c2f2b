// The ASCII helpers: only ASCII letters fold and only the named blanks trim, so UTF-8 text
// passes through whatever the locale.

#include "platform/text/ascii.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

TEST(ASCII, CaseFoldsOnlyASCIILetters) {
  EXPECT_EQ(text::Lower("Content-TYPE: Ab\xC3\x89z"), "content-type: ab\xC3\x89z");
  EXPECT_TRUE(text::EqualFold("Keep-Alive", "keep-ALIVE"));
  EXPECT_FALSE(text::EqualFold("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
  EXPECT_FALSE(text::EqualFold("close", "closed"));
  EXPECT_FALSE(text::EqualFold("@", "`"));  // one apart from 'A' and 'a', not letters
}

TEST(ASCII, TrimsTheNamedBlanks) {
  struct Case {
    std::string in;
    std::string_view blanks;
    std::string both, left;
  } cases[] = {
      {" \t\n\v\f\rx y\r\n", text::kSpace, "x y", "x y\r\n"},
      {" \t\r\n", text::kSpace, "", ""},
      {"\r\n x \t", text::kBlanks, "\r\n x", "\r\n x \t"},
      {"\xC2\xA0x", text::kSpace, "\xC2\xA0x", "\xC2\xA0x"},  // no-break space: not ASCII
      {"", text::kSpace, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::Trim(c.in, c.blanks), c.both) << c.in;
    EXPECT_EQ(text::TrimLeft(c.in, c.blanks), c.left) << c.in;
  }
}

TEST(ASCII, HexDigits) {
  EXPECT_EQ(text::Unhex('0'), 0);
  EXPECT_EQ(text::Unhex('a'), 10);
  EXPECT_EQ(text::Unhex('F'), 15);
  for (char c : std::string("gG/:@`\x80 ")) EXPECT_EQ(text::Unhex(c), -1) << c;
}

TEST(ASCII, PercentEscapeWritesRefusedBytes) {
  const auto alnum = [](unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; };
  EXPECT_EQ(text::PercentEscape("a b/\xC3\xA9", alnum), "a%20b%2F%C3%A9");
  EXPECT_EQ(text::PercentEscape("a b/\xC3\xA9", alnum, text::kHexLower), "a%20b%2f%c3%a9");
  EXPECT_EQ(text::PercentEscape("", alnum), "");
}

}  // namespace
