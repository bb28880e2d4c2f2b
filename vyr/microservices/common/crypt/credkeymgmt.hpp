#pragma once
// The product key (VYRKey) of the process: fetched wrapped from the configuration tree (this
// server's key node when UUID is set, else the "vyrkey" parameter) or from the local key file,
// unwrapped once at start-up and kept for the life of the process.
//
// Key states: not installed (empty key, plain credentials allowed: the start), installed (the
// key, plain credentials refused), failed (empty key, plain credentials refused: the unwrap
// step was reached and failed).

#include <memory>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "vyr/microservices/common/crypt/crypt.hpp"

namespace vcrypt {

// The local fallback of the wrapped key, relative to the working directory.
inline constexpr std::string_view kKeyFilePath = ".creds/.encVYRKey";

// The product key; empty until InitVYRKeys has unwrapped one. Never null. Safe to call from
// any thread; the bytes live as long as the returned pointer.
[[nodiscard]] std::shared_ptr<const SecretBytes> VYRKey();
// Whether stored credentials may be passed through as plain text (no unwrap attempted yet).
[[nodiscard]] bool PlainCredsAllowed();
// Whether InitVYRKeys has been entered.
[[nodiscard]] bool KeyInitCalled();

// Fetches and unwraps the product key unless it is installed already. Every failure comes back
// as ErrInternalError "Failed to get the vyrKey" around the failing error. Calls are serialised.
[[nodiscard]] errors::error InitVYRKeys();

// For tests only: back to the state of process start (no key, no held private key).
void ResetForTesting();

}  // namespace vcrypt
