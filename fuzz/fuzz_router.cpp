// Feeds arbitrary methods and request-targets through the router and checks what any client
// may rely on: a redirect points at a path on this server ("/x", never "//host"), its path
// is canonical and is not redirected again for the same reason, and the other replies have
// their fixed bodies. The rest of the input goes through the form parser as a body.
//
// Input: method "\n" target ["\n" body].
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/form.hpp"
#include "platform/http/http.hpp"
#include "platform/http/wire.hpp"
#include "vyr/microservices/common/api/rest/router.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_router: %s\n", what);
  std::abort();
}

const http::Handler& router() {
  static const http::Handler* h = new http::Handler(rest::NewRouter({
      {"Alive", "POST", "/api/v1/dashboard/isalive",
       [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(http::StatusNoContent); }},
      {"Slash", "POST", "/x/",
       [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(http::StatusNoContent); }},
  }));
  return *h;
}

// The request the server would hand over for this target; false when it would refuse it.
bool makeRequest(std::string_view method, std::string_view target, http::Request& r) {
  r.Method = std::string(method);
  r.Target = std::string(target);
  return http::wire::ParseTarget(method, target, r) == nullptr;
}

struct Outcome {
  int code;
  std::string location;
};

Outcome serve(std::string_view method, std::string_view target) {
  http::Request r;
  if (!makeRequest(method, target, r)) return {0, {}};
  http::ResponseRecorder rec;
  router()(rec, r);
  const http::Header& h = rec.HeaderMap();
  switch (rec.Code()) {
    case http::StatusNoContent:
      break;
    case http::StatusMovedPermanently:
      check(rec.Body().empty() && !h.Has("Content-Type"), "redirect with a body");
      check(h.Get("Location").starts_with('/'), "redirect off this server's paths");
      check(!h.Get("Location").starts_with("//"), "redirect to another host");
      break;
    case http::StatusMethodNotAllowed:
      check(rec.Body().empty() && !h.Has("Content-Type"), "405 with a body");
      break;
    case http::StatusNotFound:
      check(rec.Body() == "404 page not found\n", "404 body");
      break;
    default:
      check(false, "unexpected status");
  }
  check(rest::cleanPath(rest::cleanPath(r.Path)) == rest::cleanPath(r.Path),
        "cleanPath is not idempotent");
  return {rec.Code(), h.Get("Location")};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view method = in.substr(0, nl);
  std::string_view target = in.substr(nl + 1);
  std::string_view body;
  if (const auto end = target.find('\n'); end != std::string_view::npos) {
    body = target.substr(end + 1);
    target = target.substr(0, end);
  }

  // Every redirect names a canonical path, so following redirects ends at once: at most
  // one hop to the canonical path and one to the route's own spelling of its slash.
  Outcome out = serve(method, target);
  for (int hop = 0; out.code == http::StatusMovedPermanently; ++hop) {
    check(hop < 2, "redirect loop");
    const std::string_view path = std::string_view(out.location).substr(0, out.location.find('?'));
    auto [decoded, err] = http::PathUnescape(path);
    check(err == nullptr, "redirect path does not decode");
    check(rest::cleanPath(decoded) == decoded, "redirect path is not canonical");
    const std::string next = out.location;
    out = serve(method, next);
  }

  // The form parser on the rest of the input.
  http::Request r;
  r.Method = "POST";
  r.Header.Set("Content-Type", std::string(method.substr(0, 200)));
  r.Body = std::string(body);
  (void)http::ParseRequestForm(r);
  (void)http::ReadMultipartValues(body, "b");
  return 0;
}
