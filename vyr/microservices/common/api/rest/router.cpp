#include "vyr/microservices/common/api/rest/router.hpp"

#include <memory>
#include <utility>

namespace rest {
namespace {

// Go's path.Clean for a path that starts with "/".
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

// http.Redirect writes bytes above 0x7f as %xx (lower-case hex).
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// A path matches a pattern with or without one trailing slash.
bool matchesPattern(std::string_view path, std::string_view pattern) {
  if (pattern.ends_with('/')) pattern.remove_suffix(1);
  if (!path.starts_with(pattern)) return false;
  const std::string_view rest = path.substr(pattern.size());
  return rest.empty() || rest == "/";
}

class Router {
 public:
  explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    const std::string canonical = cleanPath(r.Path);
    if (canonical != r.Path) {
      std::string location = escapePath(canonical);
      appendQuery(location, r);
      w.Header().Set("Location", location);
      w.WriteHeader(http::StatusMovedPermanently);
      return;
    }
    bool wrongMethod = false;
    for (const Route& route : routes_) {
      if (!matchesPattern(r.Path, route.Pattern)) continue;
      if (r.Method != route.Method) {
        wrongMethod = true;
        continue;
      }
      const bool pathSlash = r.Path.ends_with('/');
      if (pathSlash != route.Pattern.ends_with('/')) {
        std::string path = r.Path;
        if (pathSlash) {
          path.pop_back();
        } else {
          path.push_back('/');
        }
        std::string location = escapePath(path);
        appendQuery(location, r);
        w.Header().Set("Location", hexEscapeNonASCII(location));
        w.WriteHeader(http::StatusMovedPermanently);
        return;
      }
      if (route.Handler) {
        route.Handler(w, r);
      } else {
        http::NotFound(w, r);
      }
      return;
    }
    if (wrongMethod) {
      w.WriteHeader(http::StatusMethodNotAllowed);
      return;
    }
    http::NotFound(w, r);
  }

 private:
  std::vector<Route> routes_;
};

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted = "/";
    rooted += p;
    p = rooted;
  }
  std::string clean = cleanRooted(p);
  if (p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (keptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

http::Handler NewRouter(std::vector<Route> routes) {
  auto router = std::make_shared<const Router>(std::move(routes));
  return [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); };
}

}  // namespace rest
