/*
 * Checks the unpadded URL-alphabet base64 codec: encoding against fixed results, decoding round
 * trips over every byte value, and the error text that decoding returns for padding, foreign
 * characters and impossible lengths.
 */
#include "platform/base64/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RawURLEncode, UsesTheUrlAlphabetWithoutPadding) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff\xbf", "-_-_"},  // the two characters that differ from standard base64
      {R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64::RawURLEncode(c.in), c.want) << c.in;
}

TEST(RawURLDecode, ReadsBackWhatWasEncoded) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Prefix lengths step by 37 (0, 37, 74, … 222), so the round trip covers inputs whose length
  // leaves a remainder of 0, 1 and 2 bytes modulo 3.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    auto [bytes, err] = base64::RawURLDecode(base64::RawURLEncode(all.substr(0, n)));
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(bytes, all.substr(0, n));
  }
}

TEST(RawURLDecode, RefusesPaddingAndForeignCharacters) {
  const struct {
    std::string_view in, err;
  } cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},
      {"Zm9v+", "illegal base64 data at input byte 4"},
      {"Z", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
  };
  // The error names the offset of the first byte that cannot be decoded; a lone trailing character
  // ("Z" at 0, "Zm9vY" at 4) fails because one base64 character carries fewer than eight bits.
  for (const auto& c : cases)
    EXPECT_EQ(errors::Text(base64::RawURLDecode(c.in).second), c.err) << c.in;
}

}  // namespace
