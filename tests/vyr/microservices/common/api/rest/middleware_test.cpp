// The adapter chain from a real client: error replies byte for byte, the request context
// and its "timeout", the per-request table, and chains built wrongly.

#include "vyr/microservices/common/api/rest/middleware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/client.hpp"
#include "tests/vyr/microservices/common/api/rest/rest_testing.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The chains here have no token check, so any route is served.
const std::string kAlive = "/api/v1/dashboard/isalive";

// A server whose handler runs inside the given adapters; the test sets what it does.
class Chain {
 public:
  // The server's handler forwards to inner through this, so a Chain must not be moved. inner is
  // declared before server_, so it exists before the server is built.
  explicit Chain(std::vector<rest::Adapter> adapters)
      : server_(rest::Adapt([this](http::ResponseWriter& w, http::Request& r) { inner(w, r); },
                            std::move(adapters))) {}

  // Tests replace this between fetches; by default it does nothing and the reply is an empty 200.
  std::function<void(http::ResponseWriter&, http::Request&)> inner = [](http::ResponseWriter&,
                                                                        http::Request&) {};

  resttest::Reply Fetch(const resttest::Call& call) { return server_.Fetch(call); }
  std::uint16_t Port() const { return server_.Port(); }
  std::vector<std::string> ErrorLog() { return server_.ErrorLog(); }

 private:
  resttest::TestServer server_;
};

// The same two adapters, in the same order, that the token tests place after ValidateAuthToken.
std::vector<rest::Adapter> standard() {
  return {rest::ContextErrorAdapter, rest::WithContext};
}

// --- Error replies ---------------------------------------------------------------------

struct ErrCase {
  std::string name;
  std::function<ctserr::Error()> make;
  int status;
  std::string body;
};

void PrintTo(const ErrCase& c, std::ostream* os) {
  *os << c.name;
}

class ErrorReplyTest : public ::testing::TestWithParam<ErrCase> {
 protected:
  resttest::LogCapture log_;
};

// The handler sets a bogus Content-Length before reporting. The reply must replace it with the
// true body length, set a JSON type and nosniff, and leave no entry in the per-request table.
TEST_P(ErrorReplyTest, IsWrittenFromTheSlot) {
  Chain chain(standard());
  const ErrCase& c = GetParam();
  chain.inner = [&c](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Length", "999");  // must not survive into the reply
    rest::SetRestHandlerError(r, c.make());
  };
  const resttest::Reply reply = chain.Fetch({.target = kAlive});
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.body);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.body.size()));
  EXPECT_EQ(rest::RequestTableSize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorReplyTest,
    ::testing::Values(
        ErrCase{"coded_400",
                [] {
                  return ctserr::New(ctserr::ErrInvalidInputFormat,
                                     "Error while decoding the agent's dashboard configuration "
                                     "informations");
                },
                400,
                R"({"error":{"code":"ErrInvalidInputFormat","message":"Input data format is )"
                R"(invalid","detail":"Error while decoding the agent's dashboard configuration )"
                R"(informations"}})"
                "\n"},
        ErrCase{"coded_429_with_underlying",
                [] {
                  return ctserr::New(ctserr::ErrDBUpdateFailed, "update <x>", errors::New("a & b"));
                },
                429,
                R"({"error":{"code":"ErrDBUpdateFailed","message":"An error occurred while )"
                R"(updating the database","detail":"update \u003cx\u003e, a \u0026 b"}})"
                "\n"},
        ErrCase{"coded_without_message",
                [] { return ctserr::New(ctserr::ErrTokenInvalidOrExpired, "expired"); }, 401,
                R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal )"
                R"(error occurred","detail":"expired"}})"
                "\n"},
        ErrCase{"peer",
                [] { return ctserr::NewPeerServiceError(404, R"({"msg":"no agent <1>"})"); }, 404,
                R"({"msg":"no agent <1>"})"
                "\n"},
        ErrCase{"plain", [] { return errors::New("EOF"); }, 500,
                R"({"error":{"code":"ErrInternalError","message":"EOF","detail":""}})"
                "\n"},
        ErrCase{"plain_escaped", [] { return errors::New("bad\xff<\"\u2028>"); }, 500,
                R"({"error":{"code":"ErrInternalError","message":"bad\ufffd\u003c\"\u2028\u003e",)"
                R"("detail":""}})"
                "\n"}));

// A plain error also leaves exactly one debug line naming it as ErrUnknown.
TEST(ErrorReply, PlainErrorIsLogged) {
  resttest::LogCapture log;
  Chain chain(standard());
  chain.inner = [](http::ResponseWriter&, http::Request& r) {
    rest::SetRestHandlerError(r, errors::New("EOF"));
  };
  ASSERT_EQ(chain.Fetch({.target = kAlive}).status, 500);
  const auto lines = log.Starting("ErrorHandler:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "debug");
  EXPECT_EQ(lines[0].msg, "ErrorHandler: default - ErrUnknown: EOF");
}

// Reporting nullptr leaves the handler's own status, headers and body untouched. No nosniff header
// is added.
TEST(ErrorReply, HandlerReplyPassesUnchangedWithoutError) {
  resttest::LogCapture log;
  Chain chain(standard());
  chain.inner = [](http::ResponseWriter& w, http::Request& r) {
    rest::SetRestHandlerError(r, nullptr);
    w.Header().Set("Content-Type", "text/csv");
    w.WriteHeader(202);
    w.Write("a,b\n");
  };
  const resttest::Reply reply = chain.Fetch({.target = kAlive});
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "a,b\n");
  EXPECT_EQ(reply.Header("Content-Type"), "text/csv");
  EXPECT_FALSE(reply.Has("X-Content-Type-Options"));
}

// The slot keeps only the last report. Clearing it with nullptr yields a plain empty 200 with no
// Content-Type.
TEST(ErrorReply, LaterReportReplacesEarlierAndNilEmptiesTheSlot) {
  resttest::LogCapture log;
  Chain chain(standard());
  chain.inner = [](http::ResponseWriter&, http::Request& r) {
    rest::SetRestHandlerError(r, ctserr::New(ctserr::ErrInputError, "first"));
    rest::SetRestHandlerError(r, ctserr::NewPeerServiceError(409, "second"));
  };
  resttest::Reply reply = chain.Fetch({.target = kAlive});
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, "second\n");

  chain.inner = [](http::ResponseWriter&, http::Request& r) {
    rest::SetRestHandlerError(r, ctserr::New(ctserr::ErrInputError, "first"));
    rest::SetRestHandlerError(r, nullptr);
  };
  reply = chain.Fetch({.target = kAlive});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_FALSE(reply.Has("Content-Type"));
}

// --- The request context -----------------------------------------------------------------

// What the handler saw of its request.
struct Seen {
  // The handler runs on the server's thread while the test reads after Fetch, so both sides lock
  // this.
  std::mutex mu;
  context::Ctx ctx;
  std::optional<Clock::time_point> deadline;
  std::string body;
  std::string user;
  Clock::time_point at;
};

// Captures seen by reference, so seen must outlive every request the chain serves. The body is
// recorded as the handler finds it: a form body that was parsed shows up empty.
std::function<void(http::ResponseWriter&, http::Request&)> recordInto(Seen& seen) {
  return [&seen](http::ResponseWriter&, http::Request& r) {
    std::lock_guard lock(seen.mu);
    seen.ctx = rest::GetContext(r);
    seen.deadline = seen.ctx->Deadline();
    seen.body = r.Body;
    seen.user = rest::FormValue(r, "user");
    seen.at = Clock::now();
  };
}

// The body opens with a preamble and a "user" field holding bob, then the given part, all under
// boundary XyZ as kMultipart declares.
std::string multipart(std::string_view fieldHeader, std::string_view value) {
  return "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nbob\r\n"
         "--XyZ\r\n" +
         std::string(fieldHeader) + "\r\n\r\n" + std::string(value) + "\r\n--XyZ--\r\n";
}

struct TimeoutCase {
  std::string name;
  resttest::Call call;
  bool deadline;     // a deadline of 2h from the request
  std::string body;  // as the handler finds it
  std::string user;  // rest::FormValue(r, "user")
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << c.name;
}

class TimeoutTest : public ::testing::TestWithParam<TimeoutCase> {
 protected:
  resttest::LogCapture log_;
};

// A 2h timeout must put the deadline between one and three hours after the handler ran. Once the
// request ends, its context is cancelled and its table entry is gone.
TEST_P(TimeoutTest, SetsTheDeadline) {
  const TimeoutCase& c = GetParam();
  Chain chain(standard());
  Seen seen;
  chain.inner = recordInto(seen);
  const resttest::Reply reply = chain.Fetch(c.call);
  ASSERT_EQ(reply.status, 200);

  std::lock_guard lock(seen.mu);
  ASSERT_NE(seen.ctx, nullptr);
  ASSERT_EQ(seen.deadline.has_value(), c.deadline);
  if (c.deadline) {
    EXPECT_GT(*seen.deadline, seen.at + 1h);
    EXPECT_LT(*seen.deadline, seen.at + 3h);
  }
  EXPECT_EQ(seen.body, c.body);
  EXPECT_EQ(seen.user, c.user);
  EXPECT_EQ(seen.ctx->Err(), context::Canceled());  // ended with the request
  EXPECT_EQ(rest::RequestTableSize(), 0u);
}

const std::string kForm = "Content-Type: application/x-www-form-urlencoded";
const std::string kMultipart = "Content-Type: multipart/form-data; boundary=XyZ";

// "1h59m60s" adds up to 2h, while "2hours" does not parse and sets no deadline. A form body is
// read before the query, so its "x" beats the query's 2h; a multipart body comes after the query,
// so there the 2h stands. JSON bodies and GET form bodies are not read. The form type matches in
// any case despite a bad parameter. A file part is no value, and multipart without its closing
// boundary yields no fields at all.
INSTANTIATE_TEST_SUITE_P(
    Sources, TimeoutTest,
    ::testing::Values(
        TimeoutCase{"query", {.target = kAlive + "?timeout=2h"}, true, "", ""},
        TimeoutCase{"query_pieces", {.target = kAlive + "?timeout=1h59m60s"}, true, "", ""},
        TimeoutCase{"unparsable", {.target = kAlive + "?timeout=2hours"}, false, "", ""},
        TimeoutCase{"absent", {.target = kAlive, .body = "{}"}, false, "{}", ""},
        TimeoutCase{"json_body_kept",
                    {.target = kAlive + "?timeout=2h&user=q",
                     .body = "timeout=9h&user=bob",
                     .headers = {"Content-Type: application/json"}},
                    true,
                    "timeout=9h&user=bob",
                    "q"},
        TimeoutCase{"form_body_read",
                    {.target = kAlive, .body = "user=bob&timeout=2h", .headers = {kForm}},
                    true,
                    "",
                    "bob"},
        TimeoutCase{"form_body_before_query",
                    {.target = kAlive + "?timeout=2h", .body = "timeout=x", .headers = {kForm}},
                    false,
                    "",
                    ""},
        TimeoutCase{"form_type_with_bad_parameter",
                    {.target = kAlive,
                     .body = "timeout=2h",
                     .headers = {"Content-Type: Application/X-WWW-Form-Urlencoded; charset"}},
                    true,
                    "",
                    ""},
        TimeoutCase{"form_body_ignored_for_get",
                    {.method = "GET", .target = kAlive, .body = "timeout=2h", .headers = {kForm}},
                    false,
                    "timeout=2h",
                    ""},
        TimeoutCase{"put_form",
                    {.method = "PUT", .target = kAlive, .body = "timeout=2h", .headers = {kForm}},
                    true,
                    "",
                    ""},
        TimeoutCase{"multipart_field",
                    {.target = kAlive,
                     .body = multipart("Content-Disposition: form-data; name=timeout", "2h"),
                     .headers = {kMultipart}},
                    true,
                    "",
                    "bob"},
        TimeoutCase{
            "multipart_file_is_no_value",
            {.target = kAlive,
             .body = multipart("Content-Disposition: form-data; name=timeout; filename=t.txt",
                               "2h"),
             .headers = {kMultipart}},
            false,
            "",
            "bob"},
        TimeoutCase{"multipart_after_query",
                    {.target = kAlive + "?timeout=2h",
                     .body = multipart("Content-Disposition: form-data; name=timeout", "x"),
                     .headers = {kMultipart}},
                    true,
                    "",
                    "bob"},
        TimeoutCase{"multipart_malformed_gives_nothing",
                    {.target = kAlive,
                     .body = "--XyZ\r\nContent-Disposition: form-data; name=timeout\r\n\r\n2h",
                     .headers = {kMultipart}},
                    false,
                    "",
                    ""}));

// Without a timeout the context is only cancellable; with one it carries a deadline printed as a
// time and the remaining duration.
TEST(WithContext, LogsTheRequestTheKeyAndTheContext) {
  resttest::LogCapture log;
  Chain chain(standard());
  ASSERT_EQ(chain.Fetch({.target = kAlive}).status, 200);
  ASSERT_EQ(chain.Fetch({.target = kAlive + "?timeout=90s"}).status, 200);
  const auto lines = log.Starting("WithContext:");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "debug");
  // POSIX extended expressions (std::regex trips GCC 12's warnings in sanitizer builds).
  EXPECT_THAT(lines[0].msg, ::testing::MatchesRegex("WithContext: r=0x[0-9a-f]+ ctxKey=2 "
                                                    "ctx=context\\.Background\\.WithCancel\n"));
  EXPECT_THAT(lines[1].msg,
              ::testing::MatchesRegex(
                  "WithContext: r=0x[0-9a-f]+ ctxKey=2 ctx=context\\.Background\\.WithDeadline\\("
                  "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)? [+-][0-9]{4} "
                  "[^ ]+ m=\\+[0-9]+\\.[0-9]{9} \\[[0-9][0-9hms.]*\\]\\)\n"));
}

// --- Chains built wrongly ----------------------------------------------------------------

struct FaultCase {
  // The adapters the chain is built from, what the handler then does to the request, and the text
  // its one error-log line must contain.
  std::string name;
  std::function<std::vector<rest::Adapter>()> adapters;
  std::function<void(http::Request&)> inner;
  std::string fault;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  resttest::LogCapture log_;
};

// A broken chain abandons the request: the connection closes with nothing sent, one error line is
// logged, and the table is still emptied. GetContext may throw ChainFault when there is no
// context, and that is caught so c.inner still runs.
TEST_P(FaultTest, DropsTheConnectionAndStillCleansUp) {
  const FaultCase& c = GetParam();
  Chain chain(c.adapters());
  context::Ctx ctx;
  chain.inner = [&](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(200);  // never sent: the request is abandoned
    try {
      ctx = rest::GetContext(r);
    } catch (const rest::ChainFault&) {
    }
    c.inner(r);
  };
  testsupport::Conn conn(chain.Port());
  ASSERT_TRUE(conn.Send(testsupport::PostRequest(kAlive, "", {})));
  EXPECT_TRUE(conn.PeerClosed()) << "the server replied";
  const auto errorLog = chain.ErrorLog();
  ASSERT_EQ(errorLog.size(), 1u);
  EXPECT_NE(errorLog[0].find(": " + c.fault), std::string::npos) << errorLog[0];
  EXPECT_EQ(rest::RequestTableSize(), 0u);
  // A context exists only when GetContext succeeded, and it must be cancelled too.
  if (ctx) {
    EXPECT_EQ(ctx->Err(), context::Canceled());
  }
}

// The error slot without WithContext, or a report with no adapters at all, finds no context. A
// slot holding text instead of an error cannot be read as a reply.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"slot_without_context",
                  [] { return std::vector<rest::Adapter>{rest::ContextErrorAdapter}; },
                  [](http::Request&) {}, "Can't find ctx"},
        FaultCase{"report_without_context", [] { return std::vector<rest::Adapter>{}; },
                  [](http::Request& r) { rest::SetRestHandlerError(r, errors::New("x")); },
                  "Can't find ctx"},
        FaultCase{"slot_holding_text", standard,
                  [](http::Request& r) {
                    rest::SetContext(
                        r, context::WithValue(rest::GetContext(r), rest::RestCtxKeyError(),
                                              std::string("not an error")));
                  },
                  "response value not available"}));

}  // namespace
