// The registry and its text exposition, the request counting, and the endpoint over real
// sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/endpoint.hpp"
#include "platform/metrics/metrics.hpp"
#include "tests/support/client.hpp"
#include "tests/support/prometheus.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ParseScrape;

// The families are registered out of name order (b, a, c, d), so the expected text shows Expose
// sorting them by name. The help and label texts hold a newline, backslashes and quotes to pin the
// escaping. HELP escapes backslash and newline but leaves quotes, while label values escape all
// three.
TEST(Exposition, FamiliesInNameOrderWithEscapesAndCumulativeBuckets) {
  metrics::Registry r;
  r.NewCounter("b_total", "Line one\nback\\slash \"quoted\"", {{"path", "a\\b\"c\nd"}}).Inc(3);
  r.NewGauge("a_items", "Items.").Set(-2);
  constexpr double kBounds[] = {0.5, 0.001, 0.1};  // sorted by the histogram
  // The bounds come out as 0.001, 0.1 and 0.5, and bucket lines are cumulative. Observing 1 ms, 2
  // ms, 250 ms and 2 s gives 1, 2, 3 and 4, and the sum is 0.001 + 0.002 + 0.25 + 2 = 2.253
  // seconds.
  metrics::Histogram& h = r.NewHistogram("c_seconds", "Time.", kBounds, {{"kind", "x"}});
  h.Observe(1ms);    // exactly on a bound: in that bucket
  h.Observe(2ms);    // the next one
  h.Observe(250ms);  // the next one
  h.Observe(2s);     // past the last bound: +Inf only
  // The function is called when Expose runs; an empty label set writes the sample with no braces.
  r.GaugeFunc("d_ratio", "Ratio.", {}, [] { return 0.25; });

  // Histogram lines put the user label before le, and the _sum and _count lines carry only the
  // user labels.
  EXPECT_EQ(r.Expose(),
            "# HELP a_items Items.\n"
            "# TYPE a_items gauge\n"
            "a_items -2\n"
            "# HELP b_total Line one\\nback\\\\slash \"quoted\"\n"
            "# TYPE b_total counter\n"
            "b_total{path=\"a\\\\b\\\"c\\nd\"} 3\n"
            "# HELP c_seconds Time.\n"
            "# TYPE c_seconds histogram\n"
            "c_seconds_bucket{kind=\"x\",le=\"0.001\"} 1\n"
            "c_seconds_bucket{kind=\"x\",le=\"0.1\"} 2\n"
            "c_seconds_bucket{kind=\"x\",le=\"0.5\"} 3\n"
            "c_seconds_bucket{kind=\"x\",le=\"+Inf\"} 4\n"
            "c_seconds_sum{kind=\"x\"} 2.253\n"
            "c_seconds_count{kind=\"x\"} 4\n"
            "# HELP d_ratio Ratio.\n"
            "# TYPE d_ratio gauge\n"
            "d_ratio 0.25\n");

  // The reader used by the end-to-end test gives the escaped value back as it was.
  const testsupport::Scrape s = ParseScrape(r.Expose());
  ASSERT_EQ(s.error, "");
  // Get takes the series key with label values unescaped, so this checks that the escaping reads
  // back to the original newline, quote and backslash.
  EXPECT_EQ(s.Get("b_total{path=\"a\\b\"c\nd\"}"), 3);
  EXPECT_EQ(s.Get("c_seconds_bucket{kind=\"x\",le=\"+Inf\"}"), 4);
}

// A histogram that was never observed still writes each bucket, +Inf, the sum and the count, all
// at zero, rather than being left out.
TEST(Exposition, AnEmptyHistogramHasEveryBucketAtZero) {
  metrics::Registry r;
  constexpr double kBounds[] = {1};
  (void)r.NewHistogram("h_seconds", "H.", kBounds);
  EXPECT_EQ(r.Expose(),
            "# HELP h_seconds H.\n# TYPE h_seconds histogram\n"
            "h_seconds_bucket{le=\"1\"} 0\nh_seconds_bucket{le=\"+Inf\"} 0\n"
            "h_seconds_sum 0\nh_seconds_count 0\n");
}

// A second call with the same name and labels returns a reference to the same object, while
// different label values make a separate series.
TEST(Registry, TheSameNameAndLabelsGiveTheSameMetric) {
  metrics::Registry r;
  metrics::Counter& a = r.NewCounter("x_total", "X.", {{"k", "1"}});
  EXPECT_EQ(&a, &r.NewCounter("x_total", "X.", {{"k", "1"}}));
  EXPECT_NE(&a, &r.NewCounter("x_total", "X.", {{"k", "2"}}));
  int calls = 0;
  r.GaugeFunc("y", "Y.", {}, [&] { return ++calls, 1.0; });
  r.GaugeFunc("y", "Y.", {}, [] { return 7.0; });  // replaces the first
  a.Inc();
  const testsupport::Scrape s = ParseScrape(r.Expose());
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(s.Get("x_total{k=\"1\"}"), 1);
  // The k="2" series was only registered, never incremented, yet it is exposed at zero.
  EXPECT_EQ(s.Get("x_total{k=\"2\"}"), 0);
  EXPECT_EQ(s.Get("y"), 7);
  // The first callback never runs, not even at Expose, so registering a gauge function again drops
  // the earlier one.
  EXPECT_EQ(calls, 0);
}

// A fault of the program never breaks the exposition: the faulty metric still counts, unseen.
TEST(Registry, FaultyNamesAndClashesStayOutOfTheExposition) {
  metrics::Registry r;
  // The clash cases below reuse this name and must neither add a series nor move its value from 1,
  // not even the one that adds 5.
  r.NewCounter("kept_total", "Kept.").Inc();
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a name with a dash", [&] { r.NewCounter("bad-name", "B.").Inc(); }},
      {"a name starting with a digit", [&] { r.NewGauge("1x", "B.").Set(1); }},
      {"a label name with a colon",
       [&] {
         r.NewCounter("l_total", "L.", {{"a:b", "v"}}).Inc();
       }},
      {"a reserved label name",
       [&] {
         r.NewCounter("l_total", "L.", {{"le", "v"}}).Inc();
       }},
      {"the kept name as a gauge", [&] { r.NewGauge("kept_total", "Kept.").Set(9); }},
      {"the kept name with another help", [&] { r.NewCounter("kept_total", "Other.").Inc(5); }},
  };
  // All cases act on the same registry in turn, and the exposition is parsed after each, so no
  // fault may spoil what earlier cases left.
  for (const auto& c : cases) {
    c.make();
    const testsupport::Scrape s = ParseScrape(r.Expose());
    EXPECT_EQ(s.error, "") << c.what;
    // One sample means that no dashed, digit-led, colon-labelled, le-labelled or clashing series
    // appears at all.
    EXPECT_EQ(s.samples.size(), 1u) << c.what;
    EXPECT_EQ(s.Get("kept_total"), 1) << c.what;
  }
}

// Four threads each run 10000 iterations on a shared counter and histogram. Even iterations
// observe 10 µs, under the 1 ms bound, and odd ones 5 ms, past it, so a lost update would show in
// the totals.
TEST(Registry, CountsFromManyThreadsAddUp) {
  metrics::Registry r;
  metrics::Counter& c = r.NewCounter("n_total", "N.");
  constexpr double kBounds[] = {0.001};
  metrics::Histogram& h = r.NewHistogram("d_seconds", "D.", kBounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Inc();
        h.Observe(std::chrono::microseconds(i % 2 == 0 ? 10 : 5000));
      }
    });
  }
  for (auto& t : threads) t.join();
  const testsupport::Scrape s = ParseScrape(r.Expose());
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(s.Get("n_total"), 40000);
  // Half of the 40000 observations are 10 µs, so 20000 fall in the le="0.001" bucket while the
  // count holds all 40000.
  EXPECT_EQ(s.Get("d_seconds_bucket{le=\"0.001\"}"), 20000);
  EXPECT_EQ(s.Get("d_seconds_count"), 40000);
  // The sum is 20000 × 0.00001 + 20000 × 0.005 = 0.2 + 100 = 100.2 seconds. EXPECT_DOUBLE_EQ
  // allows only a few units in the last place.
  EXPECT_DOUBLE_EQ(*s.Get("d_seconds_sum"), 20000 * 10e-6 + 20000 * 5e-3);
}

// The figures belong to the running test binary, so only bounds are checked. Resident memory is
// above 1 MiB (1 << 20) and virtual memory at least as large. The start time is within the last
// hour and at most a second past now.
TEST(Process, FiguresAreReadFromProc) {
  metrics::Registry r;
  metrics::AddProcessCollector(r);
  const testsupport::Scrape s = ParseScrape(r.Expose());
  ASSERT_EQ(s.error, "");
  // The CPU time family must be typed as a counter, not a gauge.
  EXPECT_EQ(s.types.at("process_cpu_seconds_total"), "counter");
  EXPECT_GE(s.Count("process_threads"), 1);
  EXPECT_GT(s.Count("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(s.Count("process_virtual_memory_bytes"), s.Count("process_resident_memory_bytes"));
  EXPECT_GE(s.Count("process_open_fds"), 3);  // the standard streams at least
  EXPECT_GE(s.Count("process_max_fds"), s.Count("process_open_fds"));
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(s.Count("process_start_time_seconds"), now + 1);
  EXPECT_GT(s.Count("process_start_time_seconds"), now - 3600);
}

// ---- request counting ------------------------------------------------------------------------

TEST(ObserveRequests, CountsByRouteAndCodeWithEverythingElseUnderNone) {
  metrics::Registry r;
  // Routes match on method and exact path. Any other request, such as one with a different method
  // or a trailing slash, is counted under the route "none".
  const std::vector<metrics::Route> routes = {{"Alive", "POST", "/alive"},
                                              {"Count", "POST", "/count"}};
  http::Handler h = metrics::ObserveRequests(
      [](http::ResponseWriter& w, http::Request& req) {
        if (req.Body == "deny") {
          w.WriteHeader(http::StatusUnauthorized);
          w.WriteHeader(http::StatusOK);  // superfluous: the first one was sent
        } else if (req.Body == "write") {
          w.Write("x");
        } else if (req.Body == "missing") {
          w.WriteHeader(http::StatusNotFound);
        }  // else nothing written: 200
      },
      routes, {.requests = "app_http_requests_total", .duration = "app_http_request_seconds"}, r);
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } requests[] = {
      {"POST", "/alive", ""},        {"POST", "/alive", "write"},  {"POST", "/count", "deny"},
      {"POST", "/other", "missing"}, {"GET", "/count", "missing"}, {"POST", "/count/", "missing"},
  };
  // Each request runs the wrapped handler directly against a ResponseRecorder, with no server
  // involved.
  for (const auto& q : requests) {
    http::Request req;
    req.Method = q.method;
    req.Path = q.path;
    req.Body = q.body;
    http::ResponseRecorder w;
    h(w, req);
  }
  const testsupport::Scrape s = ParseScrape(r.Expose());
  ASSERT_EQ(s.error, "");
  // Both /alive posts count as 200 under Alive, one with nothing written and one with a body. The
  // denied /count gives 401, and its later WriteHeader is ignored.
  EXPECT_EQ(s.Get(R"(app_http_requests_total{code="200",route="Alive"})"), 2);
  EXPECT_EQ(s.Get(R"(app_http_requests_total{code="401",route="Count"})"), 1);
  // The three 404s are POST /other, GET /count (wrong method) and POST /count/ (trailing slash).
  // Labels are written in name order, code before route.
  EXPECT_EQ(s.Get(R"(app_http_requests_total{code="404",route="none"})"), 3);
  std::size_t counted = 0;
  for (const auto& [key, v] : s.samples)
    counted += key.starts_with("app_http_requests_total");
  // Exactly three request series exist, so no series is made per raw path or per method.
  EXPECT_EQ(counted, 3u);
  // The duration histogram carries only the route label, so its counts of 2, 1 and 3 add up all
  // status codes per route.
  EXPECT_EQ(s.Get(R"(app_http_request_seconds_count{route="Alive"})"), 2);
  EXPECT_EQ(s.Get(R"(app_http_request_seconds_count{route="Count"})"), 1);
  EXPECT_EQ(s.Get(R"(app_http_request_seconds_count{route="none"})"), 3);
}

// ---- the endpoint ----------------------------------------------------------------------------

testsupport::Reply request(std::uint16_t port, std::string_view method, std::string_view target) {
  testsupport::Conn conn(port);  // Start returns once it listens
  // A failed connection yields a default Reply whose status is 0, which the endpoint tests read as
  // nothing listening.
  if (!conn.Connected()) return {};
  // Connection: close makes the server end the connection after replying, so ReadToClose returns
  // once the whole reply has arrived.
  conn.Send(std::string(method) + " " + std::string(target) +
            " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return testsupport::ParseReply(conn.ReadToClose().first);
}

TEST(Endpoint, ServesGetMetricsOnly) {
  metrics::Registry r;
  r.NewCounter("scraped_total", "S.").Inc(2);
  // Port 0 lets the system choose a free port, and Port reports the one actually bound, hence the
  // check that it is not zero.
  auto [e, err] = metrics::Endpoint::Start("127.0.0.1:0", r);
  ASSERT_EQ(err, nullptr) << err->Error();
  ASSERT_NE(e->Port(), 0);

  const testsupport::Reply ok = request(e->Port(), "GET", "/metrics");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const testsupport::Scrape s = ParseScrape(ok.body);
  ASSERT_EQ(s.error, "") << ok.body;
  EXPECT_EQ(s.Get("scraped_total"), 2);
  // Process figures appear although this registry was given no process collector, so serving
  // through the endpoint brings them in.
  EXPECT_TRUE(s.Get("process_resident_memory_bytes").has_value());

  const struct {
    const char* method;
    const char* target;
    int status;
  } others[] = {{"POST", "/metrics", 405},
                {"HEAD", "/metrics", 405},
                {"GET", "/", 404},
                {"GET", "/metrics/", 404},
                {"GET", "/api/v1/dashboard/isalive", 404}};
  // Only GET on exactly /metrics is served. Other methods on that path, HEAD included, get 405,
  // and any other path, even with just a trailing slash, gets 404.
  for (const auto& o : others) {
    EXPECT_EQ(request(e->Port(), o.method, o.target).status, o.status)
        << o.method << " " << o.target;
  }
  // Shutdown must have closed the listener by the time it returns, since the request right after
  // it must already fail to connect.
  e->Shutdown();
  EXPECT_EQ(request(e->Port(), "GET", "/metrics").status, 0);  // nothing listens any more
}

TEST(Endpoint, NoAddressNoListenerAndBadAddressesFail) {
  // An empty address turns the endpoint off: Start returns neither an endpoint nor an error.
  auto [none, noErr] = metrics::Endpoint::Start("");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(noErr, nullptr);

  // This listener stays open for the rest of the test, so Start on its port fails at the listen
  // step.
  testsupport::Listener taken;
  ASSERT_TRUE(taken.Listening());
  // The three addresses fail for different reasons: no port, a port that is not a number, and a
  // port in use. Yet each error starts with the address and names the listen step.
  for (const std::string& addr : {std::string("127.0.0.1"), std::string("127.0.0.1:http-alt-x"),
                                  std::string("127.0.0.1:" + std::to_string(taken.Port()))}) {
    auto [e, err] = metrics::Endpoint::Start(addr);
    EXPECT_EQ(e, nullptr) << addr;
    ASSERT_NE(err, nullptr) << addr;
    EXPECT_NE(err->Error().find("metrics address " + addr + ": listen tcp"), std::string::npos)
        << err->Error();
  }
}

}  // namespace
