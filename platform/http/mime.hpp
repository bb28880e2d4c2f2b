#pragma once
// Internal to the http package: the token bytes of MIME media types and part headers
// (RFC 2045: printable ASCII but the blank and the "tspecials").

#include <string_view>

namespace http::mime {

inline constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

[[nodiscard]] inline bool IsTokenByte(unsigned char c) {
  return c > 0x20 && c < 0x7f && kTSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace http::mime
