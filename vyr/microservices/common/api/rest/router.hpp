#pragma once
// The request router: exact paths, one method per route, strict trailing slashes. It answers
// as gorilla/mux with StrictSlash(true) does in front of net/http, so clients that knew the
// service before see the same redirects, 404 and 405 replies.
//
// Paths are matched in their decoded form (the request's Path), as that router does by
// default: "/api%2Fv1/..." is the same path as "/api/v1/...", and "%2E%2E" is a ".."
// segment that the canonical-path redirect removes. Redirect targets are always a path on
// this server ("/..."), never a scheme or host taken from an absolute request target.

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"

namespace rest {

// One row of a route table.
struct Route {
  std::string Name;
  std::string Method;
  std::string Pattern;  // the exact request path
  http::Handler Handler;
  // The whole chain of this route never blocks, so the server may run it on its network
  // thread (http::ServerConfig::Inline). A handler marked inline must never block: no
  // database, tree, agent or file I/O. Logging counts as file I/O: see InlineRequests.
  bool Inline = false;
};

// For every request, in this order:
//  1. a path not in canonical form (cleanPath) gets 301 to the canonical path, query kept;
//  2. a route's pattern with its method goes to the route's handler;
//  3. the pattern plus one "/" with its method gets 301 to the pattern, query kept;
//  4. the pattern, with or without one trailing "/", with another method gets 405;
//  5. anything else gets http::NotFound.
// Redirects and 405 carry no body and no Content-Type.
[[nodiscard]] http::Handler NewRouter(std::vector<Route> routes);

// For http::ServerConfig::Inline, given the same table as NewRouter: true for the requests
// the router answers itself (redirects, 404, 405), which never block, and for those that go
// to a route marked Inline while the facade writes no debug lines. At debug level the chain
// writes lines to standard output, and a facade still without its level fetches it from the
// tree on the next call: neither belongs on a network thread.
[[nodiscard]] http::InlineFunc InlineRequests(std::vector<Route> routes);

// A path made canonical: "/" added in front when missing ("" gives "/"), empty and "."
// elements dropped, ".." removes the element before it but never climbs above the root, and
// a trailing "/" kept unless the result is "/"; it never starts with "//" (Go's path.Clean,
// plus the trailing "/").
[[nodiscard]] std::string cleanPath(std::string_view p);

// A decoded path escaped: letters, digits, "-_.~" and "$&+,/:;=@" stay; "?" and every other
// byte become %XX (upper-case hex), as Go's URL.EscapedPath writes it.
[[nodiscard]] std::string EscapePath(std::string_view p);

}  // namespace rest
