#pragma once
// Shared by the files of the package only.

#include <string>

#include "platform/errors/errors.hpp"

namespace vcrypt::detail {

struct FileResult {
  std::string data;
  errors::error err;
};
// The whole file; failures worded as Go's os.ReadFile ("open <path>: no such file or
// directory").
[[nodiscard]] FileResult ReadFile(const std::string& path);

// Overwrites the bytes of text before it is dropped.
void Wipe(std::string& text) noexcept;

// Forgets the held private key, so that the next unwrap loads it again.
void DropHeldPrivateKey();

}  // namespace vcrypt::detail
