/*
 * Creates the gravimont feature subtree when first needed and reads one server's key node below
 * it. Both functions reach the shared session through detail::connected. GetServerKeyConfig runs
 * the init check first, so every read also makes sure the four nodes exist, and it checks that the
 * key exists before reading it.
 */
#include "vyr/shared/czk/gravimontinfo.hpp"

#include <array>
#include <string>

#include "platform/gofmt/gofmt.hpp"
#include "vyr/shared/ctserr/error.hpp"
#include "vyr/shared/czk/internal.hpp"

namespace czk {

errors::error czkGravimontInitCheck() {
  auto [s, err] = detail::connected();
  if (err) return err;
  constexpr std::array<std::string_view, 4> kNodes{kGravimontPath, kDataServersPath,
                                                   kDataGatewaysPath, kServerKeyPath};
  // The feature node is first in the array, so it exists before each child is created below it;
  // nodes already present are left unchanged.
  for (std::string_view path : kNodes) {
    if (errors::error ierr = detail::initNode(*s, path, "")) {
      return ctserr::New(ctserr::ErrCreateFailed, "Error while creating root gravimont node", ierr);
    }
  }
  return nullptr;
}

ConfigResult GetServerKeyConfig(std::string_view name) {
  if (errors::error err = czkGravimontInitCheck()) return {false, {}, err};
  auto [s, err] = detail::connected();
  if (err) return {false, {}, err};
  const std::string path = std::string(kServerKeyPath) + "/" + std::string(name);
  zk::ExistsResult node = s->conn->Exists(path);
  if (node.err) {
    return {false,
            {},
            ctserr::New(ctserr::ErrConfigWriteFailed,
                        gofmt::Sprintf("Error while checking object %s", name), node.err)};
  }
  // A missing key gives found false, an empty value and no error.
  if (!node.exists) return {};
  zk::GetResult read = s->conn->Get(path);
  return {true, std::move(read.data), read.err};
}

}  // namespace czk
