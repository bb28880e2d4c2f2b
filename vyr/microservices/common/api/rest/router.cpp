#include "vyr/microservices/common/api/rest/router.hpp"

#include <memory>
#include <utility>

#include "platform/text/ascii.hpp"
#include "vyr/shared/clog/clog.hpp"

namespace rest {
namespace {

// A path that starts with "/" made canonical: empty and "." elements dropped, ".." removes
// the element before it but never climbs above the root (Go's path.Clean).
std::string cleanRooted(std::string_view p) {
  std::string out = "/";
  const std::size_t n = p.size();
  std::size_t r = 1;
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Back up to the previous "/", never above the root.
      std::size_t w = out.size();
      if (w > 1) {
        --w;
        while (w > 1 && out[w] != '/') --w;
        out.resize(w);
      }
    } else {
      if (out.size() != 1) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  return out;
}

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The query as the request carried it: "?" also for a target that ends in an empty query.
void appendQuery(std::string& location, const http::Request& r) {
  if (!r.RawQuery.empty() || r.Target.find('?') != std::string::npos) {
    location += '?';
    location += r.RawQuery;
  }
}

// Whether cleanPath(p) == p, without building it: rooted, no empty segment but a trailing
// one, no "." or ".." segment.
bool isCanonical(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t start = 1; start <= p.size();) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view segment = p.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && end != p.size()) return false;
    start = end + 1;
  }
  return true;
}

// A path matches a pattern with or without one trailing slash.
bool matchesPattern(std::string_view path, std::string_view pattern) {
  if (pattern.ends_with('/')) pattern.remove_suffix(1);
  if (!path.starts_with(pattern)) return false;
  const std::string_view rest = path.substr(pattern.size());
  return rest.empty() || rest == "/";
}

// What the router does with a request, in the order of the checks.
struct Match {
  enum class Kind { kCanonicalRedirect, kSlashRedirect, kRoute, kWrongMethod, kNotFound };
  Kind kind;
  const Route* route = nullptr;
};

class Router {
 public:
  explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

  Match match(const http::Request& r) const {
    if (!isCanonical(r.Path) && cleanPath(r.Path) != r.Path) {
      return {Match::Kind::kCanonicalRedirect};
    }
    bool wrongMethod = false;
    for (const Route& route : routes_) {
      if (!matchesPattern(r.Path, route.Pattern)) continue;
      if (r.Method != route.Method) {
        wrongMethod = true;
        continue;
      }
      if (r.Path.ends_with('/') != route.Pattern.ends_with('/')) {
        return {Match::Kind::kSlashRedirect, &route};
      }
      return {Match::Kind::kRoute, &route};
    }
    return {wrongMethod ? Match::Kind::kWrongMethod : Match::Kind::kNotFound};
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    const Match m = match(r);
    switch (m.kind) {
      case Match::Kind::kCanonicalRedirect: {
        std::string location = EscapePath(cleanPath(r.Path));
        appendQuery(location, r);
        w.Header().Set("Location", location);
        w.WriteHeader(http::StatusMovedPermanently);
        return;
      }
      case Match::Kind::kSlashRedirect: {
        std::string path = r.Path;
        if (path.ends_with('/')) {
          path.pop_back();
        } else {
          path.push_back('/');
        }
        std::string location = EscapePath(path);
        appendQuery(location, r);
        // Bytes above 0x7f as %xx (lower-case hex), as http.Redirect writes a Location.
        w.Header().Set("Location",
                       text::PercentEscape(
                           location, [](unsigned char c) { return c < 0x80; }, text::kHexLower));
        w.WriteHeader(http::StatusMovedPermanently);
        return;
      }
      case Match::Kind::kRoute:
        if (m.route->Handler) {
          m.route->Handler(w, r);
        } else {
          http::NotFound(w, r);
        }
        return;
      case Match::Kind::kWrongMethod:
        w.WriteHeader(http::StatusMethodNotAllowed);
        return;
      case Match::Kind::kNotFound:
        http::NotFound(w, r);
        return;
    }
  }

  bool Inline(const http::Request& r) const {
    const Match m = match(r);
    if (m.kind != Match::Kind::kRoute) return true;
    // One relaxed load: the same check every log call of the chain makes first.
    return m.route->Inline && !clog::Enabled(clog::Level::Debug);
  }

 private:
  std::vector<Route> routes_;
};

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted.reserve(p.size() + 1);
    rooted.push_back('/');
    rooted.append(p);
    p = rooted;
  }
  std::string clean = cleanRooted(p);
  if (p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

std::string EscapePath(std::string_view p) {
  return text::PercentEscape(p, keptInPath, text::kHexUpper);
}

http::Handler NewRouter(std::vector<Route> routes) {
  auto router = std::make_shared<const Router>(std::move(routes));
  return [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); };
}

http::InlineFunc InlineRequests(std::vector<Route> routes) {
  auto router = std::make_shared<const Router>(std::move(routes));
  return [router](const http::Request& r) { return router->Inline(r); };
}

}  // namespace rest
