// The router seen from a real client: what each request-target gets back.

#include "vyr/microservices/common/api/rest/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vyr/microservices/common/api/rest/rest_testing.hpp"

namespace {

// Expected body and Content-Type of every 404 case; the redirect and 405 cases expect neither a
// body nor a Content-Type header.
constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// One request and the whole reply it must get; Answers checks Has separately from the value, so an
// empty location or contentType means the header must be absent, not just empty.
struct Case {
  std::string method;
  std::string target;
  int status;
  std::string location;  // "" when there must be none
  std::string body;
  std::string contentType;  // "" when there must be none
};

// gtest prints a failing parameter through this, so a failure names the request as method and
// target.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.method << " " << c.target;
}

class RouterTest : public ::testing::TestWithParam<Case> {
 protected:
  // Each handler echoes its route's name, the decoded path and the raw query, so the body shows
  // which route ran and what it was given; an empty query leaves a trailing space, e.g. "alive
  // /api/v1/dashboard/isalive ".
  static void SetUpTestSuite() {
    auto hit = [](std::string name) {
      return [name](http::ResponseWriter& w, http::Request& r) {
        w.Header().Set("Content-Type", "text/plain");
        w.Write(name + " " + r.Path + " " + r.RawQuery);
      };
    };
    // One server serves every case of the suite; it is deleted in TearDownTestSuite so that
    // ~TestServer's Shutdown and join run before the process ends.
    server_ = new resttest::TestServer(rest::NewRouter({
        {"Alive", "POST", "/api/v1/dashboard/isalive", hit("alive")},
        {"Register", "POST", "/api/v1/dashboard/register", hit("register")},
    }));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static resttest::TestServer* server_;
};

resttest::TestServer* RouterTest::server_ = nullptr;

TEST_P(RouterTest, Answers) {
  const Case& c = GetParam();
  // Each case goes on a connection of its own, with no body and no headers.
  const resttest::Reply reply = server_->Fetch({.method = c.method, .target = c.target});
  // Without a complete reply the later checks would compare against a partial one, so the case
  // stops here.
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.Has("Location"), !c.location.empty());
  EXPECT_EQ(reply.Header("Location"), c.location);
  EXPECT_EQ(reply.body, c.body);
  EXPECT_EQ(reply.Has("Content-Type"), !c.contentType.empty());
  EXPECT_EQ(reply.Header("Content-Type"), c.contentType);
}

const std::string kAlive = "/api/v1/dashboard/isalive";

// The cases follow the router's order: cleaning comes before any method check (GET on a doubled
// slash is redirected, not refused), then the one-slash redirect, then 405, then 404. A %2F
// decodes to a slash before matching, "..%2F" included. After a "?" nothing is cleaned, so "//y"
// in a query leaves a canonical path to 404. The Location re-escapes the cleaned path, e.g. "(x)"
// becomes "%28x%29", while the query goes back unchanged. An absolute-form target is answered with
// its path alone. Each redirect takes one step only: kAlive + "//" goes to kAlive + "/". The
// method is compared exactly, so "post" gets 405.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, RouterTest,
    ::testing::Values(
        // Exact pattern and method.
        Case{"POST", kAlive, 200, "", "alive /api/v1/dashboard/isalive ", "text/plain"},
        Case{"POST", kAlive + "?timeout=5s", 200, "", "alive /api/v1/dashboard/isalive timeout=5s",
             "text/plain"},
        Case{"POST", "/api/v1/dashboard/register", 200, "", "register /api/v1/dashboard/register ",
             "text/plain"},
        // Paths are matched decoded.
        Case{"POST", "/api%2Fv1%2Fdashboard%2Fisalive", 200, "", "alive /api/v1/dashboard/isalive ",
             "text/plain"},
        // Non-canonical paths, for every method, before any route is looked at.
        Case{"POST", "//api/v1/dashboard/isalive", 301, kAlive, "", ""},
        Case{"POST", "/api/./v1/dashboard/isalive", 301, kAlive, "", ""},
        Case{"POST", "/api/v1/x/../dashboard/isalive?a=1&b", 301, kAlive + "?a=1&b", "", ""},
        Case{"GET", "/api//v1/dashboard/isalive", 301, kAlive, "", ""},
        Case{"POST", "/api//v1/dashboard/isalive/", 301, kAlive + "/", "", ""},
        Case{"POST", "/..", 301, "/", "", ""},
        Case{"POST", "/a/b/..%2F..%2F..%2Fc", 301, "/c", "", ""},
        Case{"POST", "//evil.example/x", 301, "/evil.example/x", "", ""},
        Case{"POST", "/%E2%82%AC%20(x)?//y", 404, "", std::string(kNotFound),
             std::string(kTextPlain)},
        Case{"POST", "/%E2%82%AC%20(x)//?q=%20", 301, "/%E2%82%AC%20%28x%29/?q=%20", "", ""},
        Case{"POST", "/a%3Fb//", 301, "/a%3Fb/", "", ""},
        Case{"POST", "http://example.com//api/v1/dashboard/isalive", 301, kAlive, "", ""},
        // Pattern plus one slash: redirected to the pattern, query kept.
        Case{"POST", kAlive + "/", 301, kAlive, "", ""},
        Case{"POST", kAlive + "/?timeout=1s&x=%41", 301, kAlive + "?timeout=1s&x=%41", "", ""},
        Case{"POST", kAlive + "/?", 301, kAlive + "?", "", ""},
        Case{"POST", kAlive + "//", 301, kAlive + "/", "", ""},
        // Another method on the pattern, with or without the slash.
        Case{"GET", kAlive, 405, "", "", ""}, Case{"PUT", kAlive, 405, "", "", ""},
        Case{"DELETE", kAlive + "/", 405, "", "", ""},
        Case{"GET", kAlive + "/?a=b", 405, "", "", ""}, Case{"post", kAlive, 405, "", "", ""},
        // Everything else.
        Case{"POST", "/api/v1/Dashboard/isalive", 404, "", std::string(kNotFound),
             std::string(kTextPlain)},
        Case{"POST", kAlive + "x", 404, "", std::string(kNotFound), std::string(kTextPlain)},
        Case{"GET", "/unknown", 404, "", std::string(kNotFound), std::string(kTextPlain)},
        Case{"POST", "/", 404, "", std::string(kNotFound), std::string(kTextPlain)}));

// An input to rest::cleanPath and the result it must give.
struct CleanCase {
  std::string in;
  std::string out;
};

class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};

// The second check feeds each expected result back in, so cleanPath must leave its own output
// unchanged. Dot segments count only when whole: "/..." and "/..a/.b" are names. ".." at the root
// stays at the root, e.g. "/../a/" gives "/a/".
TEST_P(CleanPathTest, IsGoPathCleanKeepingTheTrailingSlash) {
  EXPECT_EQ(rest::cleanPath(GetParam().in), GetParam().out);
  EXPECT_EQ(rest::cleanPath(GetParam().out), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPathTest,
    ::testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"}, CleanCase{"a/b", "/a/b"},
                      CleanCase{"//", "/"}, CleanCase{"///a//b///", "/a/b/"}, CleanCase{"/./", "/"},
                      CleanCase{"/a/./b/.", "/a/b"}, CleanCase{"/a/../../b/..", "/"},
                      CleanCase{"/../a/", "/a/"}, CleanCase{"/a/b/../c/./d/", "/a/c/d/"},
                      CleanCase{"/...", "/..."}, CleanCase{"/..a/.b", "/..a/.b"},
                      CleanCase{"*", "/*"}));

// Which requests a server may answer on its network thread: the router's own replies always,
// a route's chain only when the route is marked inline and no debug line would be written.
TEST(InlineRequests, RouterRepliesAndMarkedRoutesWhileDebugIsOff) {
  resttest::LogCapture log;  // a facade without its level yet: every line may be written
  // Handlers never run here; only the decision runsInline returns for a request is checked.
  const http::Handler none = [](http::ResponseWriter&, http::Request&) {};
  // The decision is built from the route table alone. Only the first route carries the inline
  // mark.
  const http::InlineFunc runsInline = rest::InlineRequests({
      {"Alive", "POST", kAlive, none, /*Inline=*/true},
      {"Register", "POST", "/api/v1/dashboard/register", none},
  });
  struct InlineCase {
    std::string method, path;
    bool quiet;  // at error level
    bool loud;   // at debug level, or before the level is known
  } cases[] = {
      {"POST", kAlive, true, false},
      {"POST", "/api/v1/dashboard/register", false, false},
      {"POST", kAlive + "/", true, true},                  // redirect to the pattern
      {"POST", "/api//v1/dashboard/isalive", true, true},  // redirect to the canonical path
      {"GET", kAlive, true, true},                         // 405
      {"POST", "/unknown", true, true},                    // 404
  };
  // Reports "error" as the configured level once installed with SetLevelSource and ClogInit.
  struct FixedLevel : clog::LevelSource {
    clog::LevelFetch GetLogLevelW() override { return {.level = "error"}; }
  };
  // Each request carries only Method and Path. The same runsInline is used at all three levels and
  // answers differently, so it must read the log level on each call, not when it is built.
  auto check = [&](const char* when, bool quiet) {
    for (const InlineCase& c : cases) {
      http::Request r;
      r.Method = c.method;
      r.Path = c.path;
      EXPECT_EQ(runsInline(r), quiet ? c.quiet : c.loud)
          << when << ": " << c.method << " " << c.path;
    }
  };
  // With no level known every case is false. At error level the marked route and every router
  // reply go inline while Register, unmarked, does not. At debug all are false again.
  check("level not known", false);
  clog::SetLevelSource(std::make_shared<FixedLevel>());
  clog::ClogInit();
  check("error", true);
  // A nullptr result means the level was set.
  ASSERT_EQ(clog::SetLogLevel("debug"), nullptr);
  check("debug", false);
}

}  // namespace
