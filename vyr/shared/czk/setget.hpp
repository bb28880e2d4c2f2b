#pragma once
// Listing the children of a node of the configuration tree.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace czk {

struct ListResult {
  std::vector<std::string> children{};  // in the ensemble's order
  errors::error err{};
};
// The child names of any node; a missing node has none (no error).
[[nodiscard]] ListResult TListChildrens(std::string_view path);

}  // namespace czk
