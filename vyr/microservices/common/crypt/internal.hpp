#pragma once
// Shared by the files of the package only.

#include <string>

#include "platform/errors/errors.hpp"

namespace vcrypt::detail {

// Forgets the held private key, so that the next unwrap loads it again.
void dropHeldPrivateKey();

}  // namespace vcrypt::detail
