/*
 * Tests for the agent-configuration records and the tree nodes that hold them under the
 * agent-configuration path. The JSON tests need no tree: they check key order, escaping, the
 * difference between a null and an empty list, and key matching on decode. The fixture tests write
 * records through a second connection, `Peer`, exactly as stored bytes. They then call the czk
 * functions and compare found flags, data and errors. A scripted connection can fail one operation
 * on one path, or run a peer write right after an existence check, to check each error's code,
 * message and wrapped cause.
 */
#include "vyr/shared/czk/agentinfo.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/json/json.hpp"
#include "tests/vyr/shared/czk/fixture.hpp"
#include "vyr/shared/czk/gravimontinfo.hpp"
#include "vyr/shared/czk/setget.hpp"

namespace czktest {
namespace {

using czk::AgtSpecInfo;

// Parent node of every agent record. `Put`, `Record` and the expected error texts join a record
// name to it with a slash.
const std::string kAgentConfig = "/hollowmere/vyr/config/agentconfig";

// The default record, with every key set. The tests expect the effective configuration to fill an
// agent's unset fields from it. The keys `Throttlefilelimit` and `IsOfflineModeActive` keep their
// mixed case here because the encoder writes them that way.
const std::string kDefault = R"({"version":5,"fdn":"default","id":"d-id",
  "gatewayservers":["g1","g2"],"dataservers":["d1"],"agentisenabled":"true","agtport":"8000",
  "rcagtport":"8001","scanport":"8002","loglvl":"info","throttleenabled":"true",
  "throttleduration":60,"Throttlefilelimit":100,"IsOfflineModeActive":"no"})";
// The global record. `GetAgentConfig` is expected to return it as `Agi` unchanged: version 2, fdn
// `suite`, useinsecure `false`.
const std::string kGlobal = R"({"version":2,"fdn":"suite","useinsecure":"false"})";

// A decode failure is recorded with the input text but does not stop the test. The partly filled
// record is still returned, so a later comparison reports what differs.
AgtSpecInfo decoded(std::string_view json) {
  AgtSpecInfo info;
  EXPECT_EQ(json::Unmarshal(json, info), nullptr) << json;
  return info;
}

// Adds helpers to the tree fixture that write and read agent records by name alone.
class AgentConfigTest : public TreeTest {
 protected:
  // Writes the record of name as another component of the suite would.
  void Put(std::string_view name, std::string_view data) {
    // The sanity check creates the parent node, so the create below has somewhere to go. An ASSERT
    // here returns only from `Put`, not from the calling test.
    ASSERT_EQ(czk::czkSanityCheck(), nullptr);
    const std::string path = kAgentConfig + "/" + std::string(name);
    std::shared_ptr<zk::Conn> peer = Peer();
    // Version -1 makes `Set` ignore the node's current version, so `Put` always overwrites an
    // existing node. A missing node is created persistent instead.
    if (peer->Exists(path).exists) {
      ASSERT_EQ(peer->Set(path, data, -1).err, nullptr);
    } else {
      // All permissions for the `vyruser` digest identity, so the code under test, which reads the
      // same tree, can also modify what the peer wrote.
      const auto acl = zk::DigestACL(zk::PermAll, "vyruser", kPassword);
      ASSERT_EQ(peer->Create(path, data, zk::FlagPersistent, acl).err, nullptr);
    }
  }
  // Returns the stored bytes unchanged, so tests can check the exact text the code wrote.
  std::string Record(std::string_view name) { return Data(kAgentConfig + "/" + std::string(name)); }
};

// JSON forms.

TEST(AgentRecords, WriteEveryKeyInDeclaredOrder) {
  AgtSpecInfo rec = decoded(kDefault);
  rec.Fdn = "a<b>&c";
  // An explicitly empty list is expected to encode as `[]`, while the nil list set next encodes as
  // `null`. This is the distinction the merge tests rely on.
  rec.GatewayServers = record::Slice<std::string>::Empty();
  rec.DataServers.SetNil();
  struct Case {
    std::string_view name;
    std::pair<std::string, errors::error> got;
    std::string_view want;
  };
  // Keys come out in the struct's declared order, not sorted. A default-constructed record still
  // writes every key with its zero value, and `AgtVyrInfo` nests the global record under `Agi` and
  // the agent record under `Asi`.
  const Case cases[]{
      {"AgtSpecInfo", json::Marshal(rec),
       R"({"version":5,"fdn":"a\u003cb\u003e\u0026c","id":"d-id","gatewayservers":[],)"
       R"("dataservers":null,"agentisenabled":"true","agtport":"8000","rcagtport":"8001",)"
       R"("scanport":"8002","loglvl":"info","throttleenabled":"true","throttleduration":60,)"
       R"("Throttlefilelimit":100,"IsOfflineModeActive":"no"})"},
      {"empty AgtSpecInfo", json::Marshal(AgtSpecInfo{}),
       R"({"version":0,"fdn":"","id":"","gatewayservers":null,"dataservers":null,)"
       R"("agentisenabled":"","agtport":"","rcagtport":"","scanport":"","loglvl":"",)"
       R"("throttleenabled":"","throttleduration":0,"Throttlefilelimit":0,)"
       R"("IsOfflineModeActive":""})"},
      {"AgtGlobalInfo", json::Marshal(czk::AgtGlobalInfo{1, "f", "yes"}),
       R"({"version":1,"fdn":"f","useinsecure":"yes"})"},
      {"AgtDashboardInfo", json::Marshal(czk::AgtDashboardInfo{3, "f", "i", "9000", "debug"}),
       R"({"version":3,"fdn":"f","id":"i","agtport":"9000","loglvl":"debug"})"},
      {"AgentFdnInfo", json::Marshal(czk::AgentFdnInfo{"a1"}), R"({"fdn":"a1"})"},
      {"AgtVyrInfo", json::Marshal(czk::AgtVyrInfo{{1, "f", ""}, {}}),
       R"({"Agi":{"version":1,"fdn":"f","useinsecure":""},"Asi":{"version":0,"fdn":"","id":"",)"
       R"("gatewayservers":null,"dataservers":null,"agentisenabled":"","agtport":"",)"
       R"("rcagtport":"","scanport":"","loglvl":"","throttleenabled":"","throttleduration":0,)"
       R"("Throttlefilelimit":0,"IsOfflineModeActive":""}})"},
  };
  // Each result was computed while building the table, so the loop only compares. The trace names
  // the failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.second, nullptr);
    EXPECT_EQ(c.got.first, c.want);
  }
}

// Decoding first looks for the exact key and then falls back to a case-insensitive match of the
// whole key. A shorter key such as `isoffline` matches nothing, and an absent or null list stays
// nil.
TEST(AgentRecords, ReadKeysExactlyThenWithoutCase) {
  struct Case {
    std::string_view name, json;
    std::function<bool(const AgtSpecInfo&)> check;
  };
  // Each case decodes one small object and checks only the field it is about. Every other field
  // keeps its zero value.
  const Case cases[]{
      {"lower-case throttlefilelimit", R"({"throttlefilelimit":5})",
       [](const AgtSpecInfo& a) { return a.Throttlefilelimit == 5; }},
      {"isoffline matches nothing", R"({"isoffline":"yes"})",
       [](const AgtSpecInfo& a) { return a.IsOfflineModeActive.empty(); }},
      {"IsOfflineModeActive in capitals", R"({"ISOFFLINEMODEACTIVE":"yes"})",
       [](const AgtSpecInfo& a) { return a.IsOfflineModeActive == "yes"; }},
      {"missing list stays absent", R"({"version":1})",
       [](const AgtSpecInfo& a) { return a.GatewayServers.IsNil() && a.DataServers.IsNil(); }},
      {"null list stays absent", R"({"gatewayservers":null})",
       [](const AgtSpecInfo& a) { return a.GatewayServers.IsNil(); }},
      {"empty list is a list", R"({"gatewayservers":[]})",
       [](const AgtSpecInfo& a) { return !a.GatewayServers.IsNil() && a.GatewayServers.empty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.check(decoded(c.json)));
  }
  // A string where a number belongs, a number where a string belongs, an array instead of an
  // object, empty input and a truncated object must each return an error.
  for (std::string_view bad : {R"({"version":"5"})", R"({"agtport":8000})", "[]", "", "{"}) {
    AgtSpecInfo info;
    EXPECT_NE(json::Unmarshal(bad, info), nullptr) << bad;
  }
}

// Agent-configuration nodes.

TEST_F(AgentConfigTest, MissingNodesAreNoError) {
  // A missing node is not an error: found is false and data is empty. Deleting a missing node also
  // succeeds.
  czk::ConfigResult r = czk::czkGetConfig("a1");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(Exists(kAgentConfig)) << "the parent is made on first use";
  EXPECT_EQ(czk::czkDeleteConfig("a1"), nullptr);
  // Listing a path that does not exist returns no children and no error. It does not create the
  // path.
  czk::ListResult list = czk::TListChildrens("/hollowmere/no/such");
  EXPECT_EQ(list.err, nullptr);
  EXPECT_TRUE(list.children.empty());
}

TEST_F(AgentConfigTest, WriteReadListDelete) {
  // The first call creates the node and the second replaces its data. Both go through the same
  // function.
  ASSERT_EQ(czk::czkSetConfig("a1", "first"), nullptr);   // created
  ASSERT_EQ(czk::czkSetConfig("a1", "second"), nullptr);  // overwritten
  ASSERT_EQ(czk::czkSetConfig("z9", "z"), nullptr);
  ASSERT_EQ(czk::czkSetConfig("b2", "b"), nullptr);
  czk::ConfigResult r = czk::czkGetConfig("a1");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.data, "second");
  // Children are expected in creation order, `a1`, `z9`, `b2`, not sorted by name.
  EXPECT_EQ(czk::TListChildrens(kAgentConfig).children,
            (std::vector<std::string>{"a1", "z9", "b2"}));

  ASSERT_EQ(czk::czkDeleteConfig("z9"), nullptr);
  // The delete removes the node itself from the tree, checked by path, not just its data.
  EXPECT_FALSE(Exists(kAgentConfig + "/z9"));
  EXPECT_EQ(czk::TListChildrens(kAgentConfig).children, (std::vector<std::string>{"a1", "b2"}));
}

// Each hook lets a peer change the node between the code's existence check and its write. The
// code's write then fails with a version conflict, and the peer's data must survive.
TEST_F(AgentConfigTest, ConcurrentChangesFailTheWriteAndKeepTheOtherData) {
  ScriptedConn& conn = Scripted();
  ASSERT_EQ(czk::czkSetConfig("a1", "old"), nullptr);
  const std::string a1 = kAgentConfig + "/a1";
  const std::string a3 = kAgentConfig + "/a3";
  const auto acl = zk::DigestACL(zk::PermAll, "vyruser", kPassword);

  // The peer's `Set` bumps the node's version. The code's own `Set`, which carries the version it
  // saw, is then refused.
  conn.AfterExists(a1, [&] { Peer()->Set(a1, "theirs", -1); });
  EXPECT_EQ(
      CodedOf(czk::czkSetConfig("a1", "ours")),
      (Coded{"ErrConfigWriteFailed", "Error while writing object a1", {"zk: version conflict"}}));
  EXPECT_EQ(Record("a1"), "theirs");

  conn.AfterExists(a1, [&] { Peer()->Set(a1, "again", -1); });
  // A delete uses the same check-then-act sequence, so the same race fails it with the
  // deleting/updating message.
  EXPECT_EQ(CodedOf(czk::czkDeleteConfig("a1")), (Coded{"ErrConfigWriteFailed",
                                                        "Error while deleting/updating object a1",
                                                        {"zk: version conflict"}}));
  EXPECT_EQ(Record("a1"), "again");

  // Here the node does not exist at the check, and the peer creates it first. The create fails
  // with node-exists, wrapped twice: the inner error uses the full path, the outer one the short
  // name.
  conn.AfterExists(a3, [&] { Peer()->Create(a3, "theirs", 0, acl); });
  EXPECT_EQ(CodedOf(czk::czkSetConfig("a3", "ours")),
            (Coded{"ErrConfigWriteFailed",
                   "Error while writing object a3",
                   {"ErrConfigWriteFailed: Error while creating object " + a3 +
                    ", zk: node already exists"}}));
  EXPECT_EQ(Record("a3"), "theirs");
}

// Every failure with its code, message and underlying error.
TEST_F(AgentConfigTest, FailuresCarryCodeMessageAndCause) {
  // The text of the connection-closed error that `Fail` injects. It appears as the innermost cause
  // in every expected chain.
  const std::string lost = "zk: connection closed";
  const std::string a1 = kAgentConfig + "/a1";
  const std::string gravimont = "/hollowmere/vyr/config/gravimont";
  struct Case {
    std::string_view name;
    bool seed;  // the agent-configuration node, a1, a2, the global and default records
    std::string op, path;
    std::function<errors::error()> call;
    Coded want;
  };
  // One case per failing step. The cause lists show how deep each error is wrapped. For example, a
  // failed read inside `GetDefaultAgtInfo` is wrapped once by the read, once as `configuration not
  // found`, and once more by the caller. The default dashboard getter adds another `configuration
  // not found` layer.
  const Case cases[]{
      {"get: check",
       true,
       "exists",
       a1,
       [] { return czk::czkGetConfig("a1").err; },
       {"ErrConfigReadFailed", "Error while checking object a1", {lost}}},
      {"get: read",
       true,
       "get",
       a1,
       [] { return czk::czkGetConfig("a1").err; },
       {"ErrConfigReadFailed", "Error while reading object a1", {lost}}},
      {"set: check",
       true,
       "exists",
       a1,
       [] { return czk::czkSetConfig("a1", "x"); },
       {"ErrConfigWriteFailed", "Error while checking object a1", {lost}}},
      {"set: write",
       true,
       "set",
       a1,
       [] { return czk::czkSetConfig("a1", "x"); },
       {"ErrConfigWriteFailed", "Error while writing object a1", {lost}}},
      {"set: create",
       true,
       "create",
       kAgentConfig + "/a9",
       [] { return czk::czkSetConfig("a9", "x"); },
       {"ErrConfigWriteFailed",
        "Error while writing object a9",
        {"ErrConfigWriteFailed: Error while creating object " + kAgentConfig + "/a9, " + lost}}},
      {"delete: check",
       true,
       "exists",
       a1,
       [] { return czk::czkDeleteConfig("a1"); },
       {"ErrConfigWriteFailed", "Error while checking object a1", {lost}}},
      {"delete: delete",
       true,
       "delete",
       a1,
       [] { return czk::czkDeleteConfig("a1"); },
       {"ErrConfigWriteFailed", "Error while deleting/updating object a1", {lost}}},
      {"list: check",
       true,
       "exists",
       "/x",
       [] { return czk::TListChildrens("/x").err; },
       {"ErrConfigWriteFailed", "Error while checking object /x", {lost}}},
      {"list: children",
       true,
       "children",
       kAgentConfig,
       [] { return czk::TListChildrens(kAgentConfig).err; },
       {"ErrConfigWriteFailed", "Error while listing childrens " + kAgentConfig, {lost}}},
      {"sanity: check",
       true,
       "exists",
       kAgentConfig,
       [] { return czk::czkGetConfig("a1").err; },
       {"ErrCreateFailed", "Error while creating root agent config object", {lost}}},
      {"sanity: create",
       false,
       "create",
       kAgentConfig,
       [] { return czk::czkSanityCheck(); },
       {"ErrCreateFailed",
        "Error while creating root agent config object",
        {"ErrConfigWriteFailed: Error while creating object " + kAgentConfig + ", " + lost}}},
      {"gravimont: check",
       false,
       "exists",
       gravimont,
       [] { return czk::czkGravimontInitCheck(); },
       {"ErrCreateFailed", "Error while creating root gravimont node", {lost}}},
      {"gravimont: create",
       false,
       "create",
       gravimont + "/datagateways",
       [] { return czk::czkGravimontInitCheck(); },
       {"ErrCreateFailed", "Error while creating root gravimont node", {lost}}},
      {"server key: check",
       false,
       "exists",
       gravimont + "/serverkey/s1",
       [] { return czk::GetServerKeyConfig("s1").err; },
       {"ErrConfigWriteFailed", "Error while checking object s1", {lost}}},
      {"record: read",
       true,
       "get",
       a1,
       [] { return czk::GetAgtInfobyName("a1").err; },
       {"ErrConfigReadFailed",
        "configuration not found",
        {"ErrConfigReadFailed: Error while reading object a1, " + lost}}},
      {"global: read",
       true,
       "get",
       kAgentConfig + "/agtglobalinfo",
       [] { return czk::GetAgtGlobalInfo().err; },
       {"ErrConfigReadFailed", "Error while reading object agtglobalinfo", {lost}}},
      {"default: read",
       true,
       "get",
       kAgentConfig + "/agtdefaultinfo",
       [] { return czk::GetDefaultAgtInfo().err; },
       {"ErrConfigReadFailed",
        "error while getting agent default info",
        {"ErrConfigReadFailed: configuration not found, ErrConfigReadFailed: Error while reading "
         "object agtdefaultinfo, " +
         lost}}},
      {"all: list",
       true,
       "children",
       kAgentConfig,
       [] { return czk::GetAllAgtInfo().err; },
       {"ErrConfigReadFailed",
        "error while getting agents list",
        {"ErrConfigWriteFailed: Error while listing childrens " + kAgentConfig + ", " + lost}}},
      {"all: one record",
       true,
       "get",
       kAgentConfig + "/a2",
       [] { return czk::GetAllAgtInfo().err; },
       {"ErrConfigReadFailed",
        "error while getting agent default info",
        {"ErrConfigReadFailed: configuration not found, ErrConfigReadFailed: Error while reading "
         "object a2, " +
         lost}}},
      {"effective: default read unchanged",
       true,
       "get",
       kAgentConfig + "/agtdefaultinfo",
       [] { return czk::GetAgentConfig("a1").err; },
       {"ErrConfigReadFailed",
        "error while getting agent default info",
        {"ErrConfigReadFailed: configuration not found, ErrConfigReadFailed: Error while reading "
         "object agtdefaultinfo, " +
         lost}}},
      {"effective: global read unchanged",
       true,
       "get",
       kAgentConfig + "/agtglobalinfo",
       [] { return czk::GetAgentConfig("a1").err; },
       {"ErrConfigReadFailed", "Error while reading object agtglobalinfo", {lost}}},
      {"set dashboard: fetch",
       true,
       "get",
       kAgentConfig + "/agtglobalinfo",
       [] { return czk::SetDashboardInfobyName("a1", {}); },
       {"ErrConfigWriteFailed",
        "Error while fetching object a1",
        {"ErrConfigReadFailed: Error while reading object agtglobalinfo, " + lost}}},
      {"set dashboard: write unchanged",
       true,
       "set",
       a1,
       [] { return czk::SetDashboardInfobyName("a1", {}); },
       {"ErrConfigWriteFailed", "Error while writing object a1", {lost}}},
      {"dashboard: read",
       true,
       "get",
       a1,
       [] { return czk::GetDashboardInfobyName("a1").err; },
       {"ErrConfigReadFailed",
        "configuration not found",
        {"ErrConfigReadFailed: configuration not found, ErrConfigReadFailed: Error while reading "
         "object a1, " +
         lost}}},
      {"default dashboard: read",
       true,
       "get",
       kAgentConfig + "/agtdefaultinfo",
       [] { return czk::GetDefaultDashboardInfo().err; },
       {"ErrConfigReadFailed",
        "error while getting agent dashboard info",
        {"ErrConfigReadFailed: configuration not found, ErrConfigReadFailed: configuration not "
         "found, ErrConfigReadFailed: Error while reading object agtdefaultinfo, " +
         lost}}},
  };
  // `Fresh` gives each case an empty tree. Seeding happens before the connection is scripted, so
  // only the call under test meets the injected failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.seed) {
      Put("a1", R"({"fdn":"a1"})");
      Put("a2", R"({"fdn":"a2"})");
      Put("agtglobalinfo", kGlobal);
      Put("agtdefaultinfo", kDefault);
    }
    ScriptedConn& conn = Scripted();
    // Only the named operation on that exact path fails. Earlier steps of the same call still
    // succeed, which is how each case reaches one particular step.
    conn.Fail(c.op, c.path, zk::ErrConnectionClosed());
    EXPECT_EQ(CodedOf(c.call()), c.want);
  }
}

TEST_F(AgentConfigTest, ServerKeyNodes) {
  // The first server-key lookup also creates the gravimont nodes. They are expected as children
  // `dataservers`, `datagateways` and `serverkey`, in that order.
  czk::ConfigResult r = czk::GetServerKeyConfig("s1");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(Children("/hollowmere/vyr/config/gravimont"),
            (std::vector<std::string>{"dataservers", "datagateways", "serverkey"}));

  const auto acl = zk::DigestACL(zk::PermAll, "vyruser", kPassword);
  const std::string s1 = "/hollowmere/vyr/config/gravimont/serverkey/s1";
  // Created directly by the peer, so the lookup reads data it did not write.
  ASSERT_EQ(Peer()->Create(s1, "wrapped-key", 0, acl).err, nullptr);
  r = czk::GetServerKeyConfig("s1");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.data, "wrapped-key");

  // A failed read: found, and the tree's error unchanged.
  ScriptedConn& conn = Scripted();
  conn.Fail("get", s1, zk::ErrConnectionClosed());
  r = czk::GetServerKeyConfig("s1");
  // Unlike the record getters, a failed server-key read reports found as true and returns the
  // tree's error without wrapping it.
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.err, zk::ErrConnectionClosed());
}

// Records.

TEST_F(AgentConfigTest, EffectiveConfigurationMergesOwnAndDefault) {
  Put("agtdefaultinfo", kDefault);
  Put("agtglobalinfo", kGlobal);
  // The default's values other than version, fdn and id, for the expectations below.
  const std::string fromDefault =
      R"("gatewayservers":["g1","g2"],"dataservers":["d1"],"agentisenabled":"true",)"
      R"("rcagtport":"8001","scanport":"8002","loglvl":"info","IsOfflineModeActive":"no")";
  const std::string ownId = R"("version":1,"fdn":"a1","id":"i1")";
  struct Case {
    std::string_view name;
    std::optional<std::string> own;
    std::string want;
  };
  // Merge rules checked here: an empty text field takes the default's value, a null list takes the
  // default's list, and an empty list stays empty. If `throttleenabled` is empty, all three
  // throttle fields come from the default; for example 30 and 5 become 60 and 100. Otherwise all
  // three stay the agent's own, even a zero limit. Version, fdn and id are never taken from the
  // default.
  const Case cases[]{
      {"no own record: the whole default", std::nullopt, kDefault},
      {"empty agent port from the default",
       "{" + ownId + R"(,"agtport":"","throttleenabled":"false"})",
       "{" + ownId + "," + fromDefault + R"(,"agtport":"8000","throttleenabled":"false"})"},
      {"own agent port stays", "{" + ownId + R"(,"agtport":"9000","throttleenabled":"false"})",
       "{" + ownId + "," + fromDefault + R"(,"agtport":"9000","throttleenabled":"false"})"},
      {"empty list stays empty, null list from the default",
       "{" + ownId + R"(,"gatewayservers":[],"dataservers":null,"throttleenabled":"t"})",
       "{" + ownId + "," + fromDefault +
           R"(,"gatewayservers":[],"agtport":"8000","throttleenabled":"t"})"},
      {"empty throttleenabled takes all three throttle settings",
       "{" + ownId + R"(,"throttleenabled":"","throttleduration":30,"Throttlefilelimit":5})",
       "{" + ownId + "," + fromDefault +
           R"(,"agtport":"8000","throttleenabled":"true","throttleduration":60,)"
           R"("Throttlefilelimit":100})"},
      {"set throttleenabled keeps all three own",
       "{" + ownId + R"(,"throttleenabled":"false","throttleduration":30})",
       "{" + ownId + "," + fromDefault +
           R"(,"agtport":"8000","throttleenabled":"false","throttleduration":30,)"
           R"("Throttlefilelimit":0})"},
      {"version, fdn and id stay own even when empty", std::string("{}"),
       "{" + fromDefault +
           R"(,"agtport":"8000","throttleenabled":"true","throttleduration":60,)"
           R"("Throttlefilelimit":100})"},
      {"own texts stay",
       "{" + ownId +
           R"(,"agentisenabled":"false","rcagtport":"1","scanport":"2","loglvl":"trace",)"
           R"("IsOfflineModeActive":"yes","agtport":"3","throttleenabled":"x",)"
           R"("gatewayservers":["own"],"dataservers":["own2"]})",
       "{" + ownId +
           R"(,"agentisenabled":"false","rcagtport":"1","scanport":"2","loglvl":"trace",)"
           R"("IsOfflineModeActive":"yes","agtport":"3","throttleenabled":"x",)"
           R"("gatewayservers":["own"],"dataservers":["own2"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.own) {
      Put("a1", *c.own);
    } else {
      // With no own record the default is returned whole, including its version 5, fdn `default`
      // and id `d-id`.
      ASSERT_EQ(czk::czkDeleteConfig("a1"), nullptr);
    }
    czk::AgentConfigResult r = czk::GetAgentConfig("a1");
    ASSERT_EQ(r.err, nullptr) << errors::Text(r.err);
    // Comparing against the decoded expectation makes key order in the expected strings
    // irrelevant.
    EXPECT_EQ(r.info.Asi, decoded(c.want));
    EXPECT_EQ(r.info.Agi, (czk::AgtGlobalInfo{2, "suite", "false"}));
  }
}

// The effective configuration needs both the global and the default record. The global one is
// checked first, and the error has no wrapped cause.
TEST_F(AgentConfigTest, GlobalAndDefaultRecordsMustExist) {
  struct Case {
    std::string_view name;
    bool global, def, own;
    std::string want;
  };
  const Case cases[]{
      {"no global", false, true, true, "Error global object not found"},
      {"no default, own record", true, false, true, "Error default agent info not found"},
      {"no default, no own record", true, false, false, "Error default agent info not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.global) Put("agtglobalinfo", kGlobal);
    if (c.def) Put("agtdefaultinfo", kDefault);
    if (c.own) Put("a1", R"({"fdn":"a1"})");
    EXPECT_EQ(CodedOf(czk::GetAgentConfig("a1").err), (Coded{"ErrConfigReadFailed", c.want, {}}));
    // Nothing is written when the effective configuration cannot be computed.
    EXPECT_EQ(CodedOf(czk::SetDashboardInfobyName("n1", {.Fdn = "n1"})),
              (Coded{"ErrConfigWriteFailed",
                     "Error while fetching object n1",
                     {"ErrConfigReadFailed: " + c.want}}));
    EXPECT_FALSE(Exists(kAgentConfig + "/n1"));
  }
  Fresh();
  // The individual getters treat an absent global or default record as not found without error.
  // Only the effective configuration turns absence into an error.
  czk::AgtGlobalInfoResult global = czk::GetAgtGlobalInfo();
  EXPECT_EQ(global.err, nullptr);
  EXPECT_FALSE(global.found);
  czk::AgtInfoResult def = czk::GetDefaultAgtInfo();
  EXPECT_EQ(def.err, nullptr);
  EXPECT_FALSE(def.found);
}

TEST_F(AgentConfigTest, UndecodableRecords) {
  // Empty node data is found but cannot be decoded. found stays true while err carries the
  // decoder's message.
  Put("a1", "");
  Put("a2", R"({"version":"1"})");
  // An array where an object belongs fails the global record's decode. The message names agent
  // global info, not the node name.
  Put("agtglobalinfo", "[]");
  czk::AgtInfoResult empty = czk::GetAgtInfobyName("a1");
  EXPECT_TRUE(empty.found);
  EXPECT_EQ(CodedOf(empty.err), (Coded{"ErrConfigReadFailed",
                                       "Error while unmarshaling object a1",
                                       {"unexpected end of JSON input"}}));
  EXPECT_EQ(CodedOf(czk::GetAgtInfobyName("a2").err).message, "Error while unmarshaling object a2");
  czk::AgtGlobalInfoResult global = czk::GetAgtGlobalInfo();
  EXPECT_TRUE(global.found);
  EXPECT_EQ(CodedOf(global.err).message, "Error while unmarshaling agent global info");
}

// The stored record is the agent's effective configuration with `fdn`, `agtport` and `loglvl`
// replaced from the dashboard. The dashboard's version 99 and id `other` are ignored.
TEST_F(AgentConfigTest, SetDashboardInfoKeepsVersionAndId) {
  Put("agtdefaultinfo", kDefault);
  Put("agtglobalinfo", kGlobal);
  Put("a1", R"({"version":7,"fdn":"a1","id":"i7","agtport":"9000","loglvl":"error",)"
            R"("throttleenabled":"false"})");
  const czk::AgtDashboardInfo d{
      .Version = 99, .Fdn = "a1.new", .Id = "other", .AgtPort = "9100", .LogLvl = "debug"};

  struct Case {
    std::string_view name;
    std::string want;  // the record stored afterwards
  };
  // Leaves out `loglvl`, because the dashboard value replaces it in both cases.
  const std::string fromDefault =
      R"("gatewayservers":["g1","g2"],"dataservers":["d1"],"agentisenabled":"true",)"
      R"("rcagtport":"8001","scanport":"8002","IsOfflineModeActive":"no")";
  const Case cases[]{
      // Own record: completed from the default, then the dashboard fields.
      {"a1", R"({"version":7,"id":"i7","throttleenabled":"false",)" + fromDefault +
                 R"(,"fdn":"a1.new","agtport":"9100","loglvl":"debug"})"},
      // No own record: the default record with the dashboard fields.
      {"n1", R"({"version":5,"id":"d-id","throttleenabled":"true","throttleduration":60,)"
             R"("Throttlefilelimit":100,)" +
                 fromDefault + R"(,"fdn":"a1.new","agtport":"9100","loglvl":"debug"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(czk::SetDashboardInfobyName(c.name, d), nullptr);
    // Re-encoding the decoded expectation yields the declared key order, which is the exact text
    // the code is expected to store.
    EXPECT_EQ(Record(c.name), json::Marshal(decoded(c.want)).first);
    czk::DashboardInfoResult got = czk::GetDashboardInfobyName(c.name);
    EXPECT_EQ(got.err, nullptr);
    EXPECT_TRUE(got.found);
    // Reading back gives the stored version and id, which come from the own record or the default,
    // never from `d`.
    EXPECT_EQ(got.info, (czk::AgtDashboardInfo{.Version = decoded(c.want).Version,
                                               .Fdn = "a1.new",
                                               .Id = decoded(c.want).Id,
                                               .AgtPort = "9100",
                                               .LogLvl = "debug"}));
  }

  // An unknown agent is not an error: found is false and the info is zero-valued.
  czk::DashboardInfoResult missing = czk::GetDashboardInfobyName("nobody");
  EXPECT_EQ(missing.err, nullptr);
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.info, czk::AgtDashboardInfo{});
  // The default dashboard is built from the default record's version, fdn, id, agent port and log
  // level.
  czk::DashboardInfoResult def = czk::GetDefaultDashboardInfo();
  EXPECT_TRUE(def.found);
  EXPECT_EQ(def.info, (czk::AgtDashboardInfo{5, "default", "d-id", "8000", "info"}));
}

// Listing all agents skips `agtglobalinfo`, `agtdefaultinfo` and `scnrdefaultinfo`. With only
// those present, the result is not found and the list stays nil rather than empty.
TEST_F(AgentConfigTest, AllAgentRecordsSkipTheReservedOnes) {
  Put("agtglobalinfo", kGlobal);
  Put("agtdefaultinfo", kDefault);
  Put("scnrdefaultinfo", kDefault);
  czk::AllAgtInfoResult none = czk::GetAllAgtInfo();
  EXPECT_EQ(none.err, nullptr);
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.infos.IsNil());

  Put("a1", R"({"fdn":"a1"})");
  // Reserved names are compared by exact case, so this node is returned as an ordinary agent,
  // after `a1` in creation order.
  Put("AgtDefaultInfo", R"({"fdn":"case differs"})");
  czk::AllAgtInfoResult all = czk::GetAllAgtInfo();
  EXPECT_EQ(all.err, nullptr);
  EXPECT_TRUE(all.found);
  ASSERT_EQ(all.infos.size(), 2u);
  EXPECT_EQ(all.infos[0].Fdn, "a1");
  EXPECT_EQ(all.infos[1].Fdn, "case differs");
}

}  // namespace
}  // namespace czktest
