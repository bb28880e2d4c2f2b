#pragma once
// Base64url without padding, as JWT segments use it: the tests' one copy.

#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

std::string Base64url(std::string_view data);
// The bytes of an unpadded base64url text; nullopt when it is not one.
std::optional<std::string> Base64urlDecode(std::string_view text);

}  // namespace testsupport
