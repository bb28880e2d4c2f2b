#pragma once
// Unpadded URL-safe base64 (RFC 4648 section 5 without '='), the encoding of token segments.

#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.hpp"

namespace base64 {

// data encoded with '-' and '_', no padding.
std::string RawURLEncode(std::string_view data);

// The bytes of src, in the '-' and '_' alphabet without padding: CR and LF are skipped, unused
// low bits of the last character ignored; anything else fails with "illegal base64 data at
// input byte N" (and the bytes decoded before it), as Go's base64.RawURLEncoding words it for
// token segments.
[[nodiscard]] std::pair<std::string, errors::error> RawURLDecode(std::string_view src);

}  // namespace base64
