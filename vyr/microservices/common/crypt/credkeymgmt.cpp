/*
 * Holds the process-wide key state that credenc reads, and installs the product key into it.
 * InitVYRKeys takes the init mutex, marks itself called and runs installKey. installKey returns at
 * once if a key is present; otherwise it gets the wrapped bytes from fetchWrappedKey, unwraps them
 * and stores the result. The key sits in an atomic shared_ptr, so readers take a snapshot without
 * the mutex.
 */
#include "vyr/microservices/common/crypt/credkeymgmt.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/lifetime/immortal.hpp"
#include "platform/os/os.hpp"
#include "vyr/microservices/common/crypt/internal.hpp"
#include "vyr/microservices/common/crypt/settings.hpp"
#include "vyr/shared/clog/clog.hpp"
#include "vyr/shared/ctserr/error.hpp"
#include "vyr/shared/czk/czk.hpp"
#include "vyr/shared/czk/gravimontinfo.hpp"

namespace vcrypt {

namespace {

const clog::LogFields kLog{.module = "ENCRYPT", .action = "CRYPT"};

using KeyPtr = std::shared_ptr<const SecretBytes>;

struct State {
  std::mutex initMu;  // one InitVYRKeys at a time
  // Starts as an empty key rather than null, so callers of VYRKey can test empty() directly.
  std::atomic<KeyPtr> vyrKey{std::make_shared<const SecretBytes>()};
  std::atomic<bool> plainCredsAllowed{true};
  std::atomic<bool> keyInitCalled{false};
};

State& state() {
  static lifetime::Immortal<State> s;  // handlers may still read the key at exit
  return *s;
}

struct Wrapped {
  std::string bytes;
  errors::error err;
};

void logFetchFailure(const errors::error& err) {
  kLog.Errorf("Failed to get vyrKey from zookeeper:%v", err);
}

// The wrapped key from the tree, or from the key file when the tree holds an empty one. An
// unreadable key file gives an empty key, not an error.
Wrapped fetchWrappedKey() {
  // A set UUID selects this server's key node; without one, the vyrkey parameter is read. Only an
  // empty value read without error falls through to the key file.
  const std::string uuid = CurrentSettings().uuid;
  if (!uuid.empty()) {
    czk::ConfigResult node = czk::GetServerKeyConfig(uuid);
    if (node.err) {
      logFetchFailure(node.err);
      return {{}, node.err};
    }
    if (!node.found) {
      logFetchFailure(nullptr);
      return {{}, errors::New("Failed to get vyrKey from zookeeper.")};
    }
    if (!node.data.empty()) return {std::move(node.data), nullptr};
  } else {
    auto [value, err] = czk::GetConfigParam("vyrkey");
    if (err) {
      logFetchFailure(err);
      return {{}, err};
    }
    if (!value.empty()) return {std::move(value), nullptr};
  }
  kLog.Error("Failed to get vyrKey from zookeeper, reading from file");
  // Empty bytes returned from here become ErrConfigNotFound in installKey.
  return {os::ReadFile(std::string(kKeyFilePath), os::Contents::Secret).data, nullptr};
}

errors::error installKey(State& s) {
  if (!s.vyrKey.load()->empty()) return nullptr;
  auto [wrapped, err] = fetchWrappedKey();
  // Fetch failures return before the flag below changes, so plain credentials stay allowed.
  if (err) return err;
  if (wrapped.empty()) {
    err = ctserr::New(ctserr::ErrConfigNotFound, "Failed to get vyrKey from Zookeeper/file");
    kLog.Error(err);
    return err;
  }
  SecretResult unwrapped = UnwrapVYRKey(wrapped);
  // Stored even when the unwrap failed: that leaves an empty key with plain credentials refused,
  // the failed state.
  s.vyrKey.store(std::make_shared<const SecretBytes>(std::move(unwrapped.key)));
  s.plainCredsAllowed.store(false);
  return unwrapped.err;
}

}  // namespace

std::shared_ptr<const SecretBytes> VYRKey() {
  return state().vyrKey.load();
}

bool PlainCredsAllowed() {
  return state().plainCredsAllowed.load();
}

bool KeyInitCalled() {
  return state().keyInitCalled.load();
}

errors::error InitVYRKeys() {
  State& s = state();
  std::lock_guard lock(s.initMu);
  // Set on entry, whatever the outcome, so DecryptWithVYREncKeyStr never runs InitVYRKeys again
  // after a failed attempt.
  s.keyInitCalled.store(true);
  if (errors::error err = installKey(s)) {
    errors::error wrapped = ctserr::New(ctserr::ErrInternalError, "Failed to get the vyrKey", err);
    clog::Error(wrapped);
    return wrapped;
  }
  clog::Debug("Initialized VYR keys successfully");
  return nullptr;
}

void ResetForTesting() {
  State& s = state();
  std::lock_guard lock(s.initMu);
  s.vyrKey.store(std::make_shared<const SecretBytes>());
  s.plainCredsAllowed.store(true);
  s.keyInitCalled.store(false);
  detail::dropHeldPrivateKey();
}

}  // namespace vcrypt
