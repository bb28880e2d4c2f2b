#include "vyr/dashboard/model/model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/exec/exec.hpp"
#include "platform/json/json.hpp"

namespace {

using model::ServiceHealth;
using model::StrOrEpochTime;

// A Marshal error is only a non-fatal EXPECT failure, so the caller still gets out and goes on to
// fail on the byte comparison.
template <class T>
std::string marshal(const T& v) {
  auto [out, err] = json::Marshal(v);
  EXPECT_EQ(err, nullptr) << errors::Text(err);
  return out;
}

// Only epoch is set here and only str in text below. A default StrOrEpochTime has neither set and
// is written as null, as the leaf in the nested test shows.
StrOrEpochTime epoch(std::uint64_t e) {
  StrOrEpochTime t;
  t.epoch = e;
  return t;
}

StrOrEpochTime text(std::string s) {
  StrOrEpochTime t;
  t.str = std::move(s);
  return t;
}

// Type, Status and AdditionalInfo are fixed so that every expected service object has the same
// fields. When since is left defaulted, the object carries "runningSince":null.
ServiceHealth service(std::string name, StrOrEpochTime since = {}) {
  ServiceHealth s;
  s.ServiceName = std::move(name);
  s.Type = "daemon";
  s.Status = "running";
  s.RunningSince = std::move(since);
  s.AdditionalInfo = {"pid 42"};
  return s;
}

// Writes v, checks the bytes, reads them back and checks it got v again.
template <class T>
std::function<void()> roundTrip(T v, std::string want) {
  // The value and the expected bytes move into the closure, so the case table owns them until the
  // loop runs it. ASSERT_EQ leaves only this lambda, so a decode failure skips the equality check
  // for one case and lets the others run.
  return [v = std::move(v), want = std::move(want)] {
    const std::string out = marshal(v);
    EXPECT_EQ(out, want);
    T back;
    ASSERT_EQ(json::Unmarshal(out, back), nullptr) << out;
    EXPECT_EQ(back, v) << out;
  };
}

TEST(Model, EveryRecordRoundTrips) {
  model::RegisterAgentReq reg{"agent<1>", true, "h:8443", "fdn1", {"scan", "backup"}};
  model::RunHealthResp health{"id1", "ok", {service("svc", epoch(1700000000))}, 1700000001};
  model::AgentHealth row{"id1", "agent", "ok", 17, "completed"};
  model::GetAllAgentResp page{health, "ErrInternalError", {row}};
  model::AgentCountResp count{3, {{"ok", 2}, {"unknown", 1}}};
  // Empty() gives a present but empty list, unlike a default Slice. Decoding would bring it back
  // as absent, so it is checked after the loop by marshalling alone rather than through roundTrip.
  model::ListAgent listed{"id1", "agent", "h", "fdn", record::Slice<std::string>::Empty()};

  // This string is reused inside the GetAllAgentResp expectation. "AdditionalInfo" is the only key
  // written with a capital letter.
  const std::string healthJSON =
      R"({"agentid":"id1","health":"ok","serviceHealth":[{"serviceName":"svc","type":"daemon",)"
      R"("status":"running","runningSince":1700000000,"AdditionalInfo":["pid 42"]}],)"
      R"("lastrun":1700000001})";
  // The CountByStatus case uses 4294967295, which is 2^32-1, to check that a large count is
  // written out in full with no sign.
  const struct {
    const char* name;
    std::function<void()> check;
  } cases[] = {
      {"RegisterAgentReq",
       roundTrip(reg, R"({"name":"agent\u003c1\u003e","iscluster":true,"host":"h:8443",)"
                      R"("fdn":"fdn1","capabilities":["scan","backup"]})")},
      {"GetAllAgentReq",
       roundTrip(model::GetAllAgentReq{"ag", 10, 2}, R"({"query":"ag","limit":10,"offset":2})")},
      {"RunHealthReq", roundTrip(model::RunHealthReq{"id1"}, R"({"agentid":"id1"})")},
      {"RunHealthResp", roundTrip(health, healthJSON)},
      {"AgentHealth",
       roundTrip(
           row,
           R"({"id":"id1","name":"agent","health":"ok","lastrun":17,"runstatus":"completed"})")},
      {"GetAllAgentResp",
       roundTrip(page, R"({"health":)" + healthJSON +
                           R"(,"err":"ErrInternalError","list":[{"id":"id1","name":"agent",)"
                           R"("health":"ok","lastrun":17,"runstatus":"completed"}]})")},
      {"AgentCountResp",
       roundTrip(count, R"({"agentcount":3,"countByStatus":[{"status":"ok","count":2},)"
                        R"({"status":"unknown","count":1}]})")},
      {"CountByStatus",
       roundTrip(model::CountByStatus{"ok", 4294967295u}, R"({"status":"ok","count":4294967295})")},
      {"ListAgent",
       roundTrip(model::ListAgent{"id1", "agent", "h", "fdn", {"scan"}},
                 R"({"id":"id1","name":"agent","host":"h","fdn":"fdn","capabilities":["scan"]})")},
      {"DelDashboardConfigReq",
       roundTrip(model::DelDashboardConfigReq{"fdn", "id1"}, R"({"fdn":"fdn","id":"id1"})")},
      {"ServiceHealth with text time",
       roundTrip(service("svc", text("since <boot>")),
                 R"({"serviceName":"svc","type":"daemon","status":"running",)"
                 R"("runningSince":"since \u003cboot\u003e","AdditionalInfo":["pid 42"]})")},
  };
  for (const auto& c : cases) {
    // The case name is attached to any failure inside check(), because the closures themselves
    // carry no label.
    SCOPED_TRACE(c.name);
    c.check();
  }
  // Empty lists that are omitted when empty do not come back as empty lists.
  EXPECT_EQ(marshal(listed), R"({"id":"id1","name":"agent","host":"h","fdn":"fdn"})");
}

TEST(Model, RequestBodiesDecodeByGoRules) {
  model::RegisterAgentReq reg;
  // A string where a bool is expected fails with the Go text that names the struct field by its
  // JSON key.
  EXPECT_EQ(
      errors::Text(json::Unmarshal(R"({"name":"a","iscluster":"yes"})", reg)),
      "json: cannot unmarshal string into Go struct field RegisterAgentReq.iscluster of type bool");

  model::GetAllAgentReq req;
  EXPECT_EQ(
      errors::Text(json::Unmarshal(R"({"query":"a","limit":10,"offset":1.5})", req)),
      "json: cannot unmarshal number 1.5 into Go struct field GetAllAgentReq.offset of type int");
  // The failed decode above may have filled query and limit already. Resetting req means the next
  // equality check reflects only the upper-case decode.
  req = {};
  // The keys QUERY, LIMIT and OFFSET are upper case and still match the lower-case field names.
  ASSERT_EQ(json::Unmarshal(R"({"QUERY":"ag","LIMIT":10,"OFFSET":2})", req), nullptr);
  EXPECT_EQ(req, (model::GetAllAgentReq{"ag", 10, 2}));

  model::RunHealthReq run;
  ASSERT_EQ(json::Unmarshal(R"({"AGENTID":"x"})", run), nullptr);
  EXPECT_EQ(run.AgentID, "x");
  // A top-level array is refused, and the error names the Go type model.RunHealthReq.
  EXPECT_EQ(errors::Text(json::Unmarshal("[]", run)),
            "json: cannot unmarshal array into Go value of type model.RunHealthReq");
}

TEST(Model, ListsWriteNullWhenAbsentAndDropOmittedEmptyOnes) {
  // A list made with Empty() is dropped under omitempty. The default GetAllAgentResp below also
  // drops its empty err string, while absent lists there are written as null.
  model::RegisterAgentReq reg{"a", false, "h", "f", record::Slice<std::string>::Empty()};
  EXPECT_EQ(marshal(reg), R"({"name":"a","iscluster":false,"host":"h","fdn":"f"})");
  EXPECT_EQ(
      marshal(model::GetAllAgentResp{}),
      R"({"health":{"agentid":"","health":"","serviceHealth":null,"lastrun":0},"list":null})");
  EXPECT_EQ(marshal(model::AgentCountResp{}), R"({"agentcount":0,"countByStatus":null})");
  // A default top-level Slice is written as null, not [].
  EXPECT_EQ(marshal(record::Slice<model::ListAgent>{}), "null");
}

TEST(Model, RunningSinceKeepsWhatTheAgentSent) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({})", "null"},
      {R"({"runningSince":null})", "null"},
      {R"({"runningSince":1700000000})", "1700000000"},
      {R"({"runningSince":"2024-05-01T10:00:00Z"})", R"("2024-05-01T10:00:00Z")"},
      {R"({"runningSince":1.9e3})", "1900"},
      {R"({"runningSince":1.5})", "1"},
      {R"({"runningSince":-1})", "18446744073709551615"},
      {R"({"runningSince":-1.5})", "18446744073709551615"},
      {R"({"runningSince":9007199254740993})", "9007199254740992"},  // through a double
      {R"({"runningSince":9223372036854775808})", "9223372036854775808"},
      {R"({"runningSince":1.7e19})", "17000000000000000000"},
      {R"({"runningSince":18446744073709551616})", "9223372036854775808"},  // 2^64 and above
      {R"({"runningSince":1e30})", "9223372036854775808"},
      {R"({"runningSince":-1e19})", "9223372036854775808"},
  };
  for (const auto& c : cases) {
    ServiceHealth s;
    ASSERT_EQ(json::Unmarshal(c.in, s), nullptr) << c.in;
    // Only RunningSince is marshalled, so each expectation is just that value's written form.
    EXPECT_EQ(marshal(s.RunningSince), c.out) << c.in;
  }
}

// Bool, array and object values fail with "Unknown Type: " followed by the Go type name. A value
// of 1e400 overflows float64 and fails with the decoder's own error instead.
TEST(Model, RunningSinceRefusesOtherKinds) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"runningSince":true})", "Unknown Type: bool"},
      {R"({"runningSince":false})", "Unknown Type: bool"},
      {R"({"runningSince":[1]})", "Unknown Type: []interface {}"},
      {R"({"runningSince":{"a":1}})", "Unknown Type: map[string]interface {}"},
      {R"({"runningSince":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field ServiceHealth.runningSince of "
       "type float64"},
  };
  for (const auto& c : cases) {
    ServiceHealth s;
    EXPECT_EQ(errors::Text(json::Unmarshal(c.in, s)), c.want) << c.in;
  }
  model::RunHealthResp resp;
  // An error from a service nested inside the response comes back unchanged, with no field path
  // added.
  EXPECT_EQ(errors::Text(json::Unmarshal(R"({"serviceHealth":[{"runningSince":true}]})", resp)),
            "Unknown Type: bool");
}

TEST(Model, StrOrEpochTimeString) {
  EXPECT_EQ(epoch(42).String(), "42");
  EXPECT_EQ(text("yesterday").String(), "yesterday");
  // When neither form is set, String() gives "<nil>".
  EXPECT_EQ(StrOrEpochTime{}.String(), "<nil>");
}

TEST(Model, NestedServicesSurviveAWriteAndARead) {
  model::RunHealthResp resp{"id", "ok", {service("top", epoch(1))}, 5};
  ServiceHealth mid = service("mid", text("t"));
  // mid is completed with its leaf before being added under top, so resp holds all three levels.
  // The expected bytes show that "children" is left out for the leaf, which has none, and that it
  // sits between runningSince and AdditionalInfo.
  mid.Children.push_back(service("leaf"));
  resp.ServiceHealth[0].Children.push_back(mid);

  const std::string out = marshal(resp);
  EXPECT_EQ(
      out,
      R"({"agentid":"id","health":"ok","serviceHealth":[{"serviceName":"top","type":"daemon",)"
      R"("status":"running","runningSince":1,"children":[{"serviceName":"mid","type":"daemon",)"
      R"("status":"running","runningSince":"t","children":[{"serviceName":"leaf","type":"daemon",)"
      R"("status":"running","runningSince":null,"AdditionalInfo":["pid 42"]}],)"
      R"("AdditionalInfo":["pid 42"]}],"AdditionalInfo":["pid 42"]}],"lastrun":5})");
  model::RunHealthResp back;
  ASSERT_EQ(json::Unmarshal(out, back), nullptr);
  EXPECT_EQ(back, resp);
}

// Agents' answers are decoded on executor tasks: a service tree as deep as the decoder allows
// must decode there without running out of stack.
TEST(Model, DeepestServiceTreeDecodesOnAnExecutorTask) {
  // The body is built from 4990 repeats of [{"serviceName":"s","children": and ends with null and
  // 4990 closing }] pairs. Each repeat adds one list and one object, giving 9980 levels plus the
  // outer object.
  constexpr int kLevels = 4990;  // two nesting levels each (object and list): just under 10000
  std::string body = R"({"serviceHealth":)";
  for (int i = 0; i < kLevels; ++i) body += R"([{"serviceName":"s","children":)";
  body += "null";
  for (int i = 0; i < kLevels; ++i) body += "}]";
  body += "}";

  // err and depth are written inside the task and read only after wg.Wait() returns.
  errors::error err;
  int depth = 0;
  exec::WaitGroup wg;
  wg.Add(1);
  exec::Go([&] {
    model::RunHealthResp resp;
    err = json::Unmarshal(body, resp);
    // The walk follows the first child down each level until a list is empty. The innermost
    // "children":null decodes to an empty list, so depth counts exactly the levels that were
    // built.
    for (const auto* level = &resp.ServiceHealth; !level->empty(); level = &(*level)[0].Children) {
      ++depth;
    }
    // Done() comes after every write to err and depth, so Wait() cannot return before they are
    // set.
    wg.Done();
  });
  wg.Wait();
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(depth, kLevels);
}

}  // namespace
