/*
 * Lists a node's children through the sanity-checked session, so each listing also makes sure the
 * connection and the agent-configuration parent exist.
 */
#include "vyr/shared/czk/setget.hpp"

#include "platform/gofmt/gofmt.hpp"
#include "vyr/shared/ctserr/error.hpp"
#include "vyr/shared/czk/internal.hpp"

namespace czk {

ListResult TListChildrens(std::string_view path) {
  auto [s, err] = detail::sanityChecked();
  if (err) return {{}, err};
  zk::ExistsResult node = s->conn->Exists(path);
  if (node.err) {
    return {{},
            ctserr::New(ctserr::ErrConfigWriteFailed,
                        gofmt::Sprintf("Error while checking object %s", path), node.err)};
  }
  // A missing node gives an empty list and no error, while a failed check is wrapped as a
  // config-write failure.
  if (!node.exists) return {};
  zk::ChildrenResult list = s->conn->Children(path);
  if (list.err) {
    return {{},
            ctserr::New(ctserr::ErrConfigWriteFailed,
                        gofmt::Sprintf("Error while listing childrens %s", path), list.err)};
  }
  return {std::move(list.children), nullptr};
}

}  // namespace czk
