/*
 * Checks the wire encoding against bytes written out as hex: frames built by the proto functions
 * must equal them, and replies and connect responses must decode to known fields. Truncated frames
 * and lengths the bytes cannot back must be refused. The remaining tests cover splitting frames
 * out of a byte stream, path validation, the digest ACL and the error objects tied to server
 * codes. The tests share only fromHex and the fixtures defined above them.
 */
#include "platform/zk/proto.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/zk/zk.hpp"

namespace {

using namespace zk;
using namespace zk::proto;

// Bytes from hex digits; spaces are for reading only.
std::string fromHex(std::string_view hex) {
  // Two digits make each byte, high digit first: "4a" gives 4*16+10 = 74. hi holds the pending
  // high digit, or -1 between bytes, so a lone last digit adds nothing.
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Letters are ORed with 0x20, so A–F and a–f both give 10–15.
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Holds 1 through 11 in the eleven stat fields, in the order the getData check lists them, with 16
// hex digits for 8-byte fields and 8 for 4-byte ones. Because every value is distinct, a field
// read from the wrong place shows up.
const char* const kStat1To11 =
    "0000000000000001 0000000000000002 0000000000000003 0000000000000004 00000005 00000006 "
    "00000007 0000000000000008 00000009 0000000a 000000000000000b";

// Each case compares a whole frame, length prefix included, with bytes written out by hand; paths,
// data and scheme names are spliced in as text.
TEST(Proto, RequestFramesMatchTheServersEncoding) {
  // The id DigestACL gives for user and password. It is spliced into the create frame and checked
  // on its own in the DigestACL test.
  const std::string userID = "user:tpUq/4Pn5A64fVZyQ0gOJ8ZWqkY=";
  // fresh sets only timeOut; its other fields keep ConnectRequest's defaults, which the first
  // case's expected bytes pin down, while reattach fills every field in aggregate order.
  ConnectRequest fresh;
  fresh.timeOut = 1000;
  ConnectRequest reattach{0x1122, 4000, 0x0123456789abcdefLL, "0123456789abcdef"};
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"connect, new session: 45 bytes with the trailing readOnly", ConnectFrame(fresh),
       fromHex("0000002d 00000000 0000000000000000 000003e8 0000000000000000 00000010") +
           std::string(16, '\0') + fromHex("00")},
      {"connect, re-attach", ConnectFrame(reattach),
       fromHex("0000002d 00000000 0000000000001122 00000fa0 0123456789abcdef 00000010") +
           "0123456789abcdef" + fromHex("00")},
      {"exists without watch", RequestFrame(1, kOpExists, PathWatchBody("/a", false)),
       fromHex("0000000f 00000001 00000003 00000002") + "/a" + fromHex("00")},
      {"getData with watch", RequestFrame(7, kOpGetData, PathWatchBody("/demo", true)),
       fromHex("00000012 00000007 00000004 00000005") + "/demo" + fromHex("01")},
      {"getChildren2", RequestFrame(6, kOpGetChildren2, PathWatchBody("/", false)),
       fromHex("0000000e 00000006 0000000c 00000001") + "/" + fromHex("00")},
      {"create with the digest ACL",
       RequestFrame(2, kOpCreate,
                    CreateBody("/demo", "hello", DigestACL(PermAll, "user", "password"), 0)),
       fromHex("00000055 00000002 00000001 00000005") + "/demo" + fromHex("00000005") + "hello" +
           fromHex("00000001 0000001f 00000006") + "digest" + fromHex("00000021") + userID +
           fromHex("00000000")},
      {"setData with version", RequestFrame(3, kOpSetData, SetDataBody("/demo", "v1", 0)),
       fromHex("0000001b 00000003 00000005 00000005") + "/demo" + fromHex("00000002") + "v1" +
           fromHex("00000000")},
      {"delete with version", RequestFrame(4, kOpDelete, DeleteBody("/demo/child", 1)),
       fromHex("0000001b 00000004 00000002 0000000b") + "/demo/child" + fromHex("00000001")},
      {"auth on xid -4", RequestFrame(kXidAuth, kOpAuth, AuthBody("digest", "user:password")),
       fromHex("00000027 fffffffc 00000064 00000000 00000006") + "digest" + fromHex("0000000d") +
           "user:password"},
      {"setWatches on xid -8",
       RequestFrame(kXidSetWatches, kOpSetWatches, SetWatchesBody(16, {"/a"}, {}, {"/b", "/c"})),
       fromHex("0000002e fffffff8 00000065 0000000000000010 00000001 00000002") + "/a" +
           fromHex("00000000 00000002 00000002") + "/b" + fromHex("00000002") + "/c"},
      {"ping on xid -2", RequestFrame(kXidPing, kOpPing, {}),
       fromHex("00000008 fffffffe 0000000b")},
      {"closeSession", RequestFrame(5, kOpCloseSession, {}), fromHex("00000008 00000005 fffffff5")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The same body must decode with and without a final readOnly byte. Fields of 4, 4, 8 and 4 bytes
// plus a 16-byte password make 36 bytes, so only the 37-byte frame carries that byte, and readOnly
// must be true just for it.
TEST(Proto, ConnectResponseWithAndWithoutTheReadOnlyByte) {
  const std::string body =
      fromHex("00000000 00000fa0 0102030405060708 00000010") + "ABCDEFGHIJKLMNOP";
  for (const std::string& frame : {body + fromHex("01"), body}) {
    ConnectResponse r;
    ASSERT_TRUE(DecodeConnectResponse(frame, &r)) << frame.size();
    EXPECT_EQ(r.timeOut, 4000);
    EXPECT_EQ(r.sessionId, 0x0102030405060708LL);
    EXPECT_EQ(r.passwd, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(r.readOnly, frame.size() == 37);
  }
  // A response with zero timeOut and zero session still decodes, with timeOut read as 0; the
  // decoder does not refuse it.
  ConnectResponse expired;
  ASSERT_TRUE(DecodeConnectResponse(fromHex("00000000 00000000 0000000000000000 00000010") +
                                        std::string(16, '\0') + fromHex("00"),
                                    &expired));
  EXPECT_EQ(expired.timeOut, 0);
}

// One reply fixture: op tells DecodeReply which body to expect, frame is a reply without its
// length prefix, and check inspects the decoded result.
struct ReplyCase {
  const char* name;
  std::int32_t op;
  std::string frame;
  std::function<void(const Reply&)> check;
};

std::vector<ReplyCase> replyCases() {
  // A success header for the body cases, laid out as the error case shows: xid 7, zxid 9, error 0.
  const std::string ok7 = fromHex("00000007 0000000000000009 00000000");
  // The error case carries only a header although getData is named, and the notification decodes
  // as an event whatever op is passed.
  return {
      {"error reply: header only", kOpGetData, fromHex("00000005 0000000000000020 ffffff9b"),
       [](const Reply& r) {
         EXPECT_EQ(r.hdr.xid, 5);
         EXPECT_EQ(r.hdr.zxid, 0x20);
         EXPECT_EQ(r.hdr.err, static_cast<int>(Code::NoNode));
       }},
      {"getData", kOpGetData, ok7 + fromHex("00000005") + "hello" + fromHex(kStat1To11),
       [](const Reply& r) {
         EXPECT_EQ(r.data, "hello");
         const Stat& s = r.stat;
         EXPECT_EQ((std::vector<std::int64_t>{s.Czxid, s.Mzxid, s.Ctime, s.Mtime, s.Version,
                                              s.Cversion, s.Aversion, s.EphemeralOwner,
                                              s.DataLength, s.NumChildren, s.Pzxid}),
                   (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
       }},
      {"getData of a null buffer", kOpGetData, ok7 + fromHex("ffffffff") + fromHex(kStat1To11),
       [](const Reply& r) { EXPECT_EQ(r.data, ""); }},
      {"getChildren2", kOpGetChildren2,
       ok7 + fromHex("00000002 00000001") + "b" + fromHex("00000001") + "a" + fromHex(kStat1To11),
       [](const Reply& r) {
         // Children stay in frame order; they are not sorted.
         EXPECT_EQ(r.children, (std::vector<std::string>{"b", "a"}));
         // Pzxid is the last stat field, so 11 there shows the stat after the child names was read
         // in full.
         EXPECT_EQ(r.stat.Pzxid, 11);
       }},
      {"create", kOpCreate, ok7 + fromHex("00000005") + "/demo",
       [](const Reply& r) { EXPECT_EQ(r.path, "/demo"); }},
      {"setData", kOpSetData, ok7 + fromHex(kStat1To11),
       [](const Reply& r) { EXPECT_EQ(r.stat.Version, 5); }},
      {"notification", kOpGetData,
       fromHex("ffffffff ffffffffffffffff 00000000 00000003 00000003 00000005") + "/demo",
       [](const Reply& r) {
         EXPECT_EQ(r.eventType, static_cast<int>(EventType::NodeDataChanged));
         EXPECT_EQ(r.eventState, static_cast<int>(State::SyncConnected));
         EXPECT_EQ(r.eventPath, "/demo");
       }},
      {"auth answer: header only", kOpAuth, fromHex("fffffffc 0000000000000000 00000000"),
       [](const Reply& r) { EXPECT_EQ(r.hdr.xid, kXidAuth); }},
  };
}

// For each fixture, the full frame decodes, bytes after it are ignored, and every proper prefix,
// from empty to one byte short, is refused.
TEST(Proto, RepliesDecodeAndEveryTruncationIsRefused) {
  for (const auto& c : replyCases()) {
    Reply r;
    ASSERT_TRUE(DecodeReply(c.frame, c.op, &r)) << c.name;
    c.check(r);
    Reply extra;
    EXPECT_TRUE(DecodeReply(c.frame + "xyz", c.op, &extra)) << c.name << ": trailing bytes";
    for (std::size_t n = 0; n < c.frame.size(); ++n) {
      Reply cut;
      EXPECT_FALSE(DecodeReply(c.frame.substr(0, n), c.op, &cut)) << c.name << " cut at " << n;
    }
  }
}

// Each frame declares a buffer length or vector count its bytes cannot back, or names an opcode
// DecodeReply does not know. -1 is the null buffer accepted above, so -2 is the first negative
// length refused.
TEST(Proto, LengthsThatLieAreRefused) {
  const std::string ok = fromHex("00000007 0000000000000009 00000000");
  struct Case {
    const char* name;
    std::int32_t op;
    std::string frame;
  } cases[] = {
      {"buffer longer than the frame", kOpGetData, ok + fromHex("7fffffff") + "abc"},
      {"buffer length below -1", kOpGetData, ok + fromHex("fffffffe") + fromHex(kStat1To11)},
      {"huge vector count", kOpGetChildren, ok + fromHex("7fffffff 00000001") + "a"},
      {"negative vector count", kOpGetChildren, ok + fromHex("fffffff0")},
      {"unknown opcode", 77, ok},
  };
  for (const auto& c : cases) {
    Reply r;
    EXPECT_FALSE(DecodeReply(c.frame, c.op, &r)) << c.name;
  }
}

// SplitFrame reads a 4-byte length and returns the body after it. consumed is prefix plus body, 4
// + 2 = 6 here, so the caller can drop that many bytes and split the rest.
TEST(Proto, SplitFrame) {
  const std::string two = fromHex("00000002") + "ab" + fromHex("00000000");
  FrameSplit s = SplitFrame(two);
  ASSERT_EQ(s.kind, FrameSplit::kFrame);
  EXPECT_EQ(s.frame, "ab");
  EXPECT_EQ(s.consumed, 6u);
  // What remains is a zero-length frame: a complete frame with an empty body, not a request for
  // more bytes.
  s = SplitFrame(std::string_view(two).substr(6));
  ASSERT_EQ(s.kind, FrameSplit::kFrame);
  EXPECT_EQ(s.frame, "");

  // Lengths are judged before the body arrives. A negative length is bad at once; 0x01000000
  // (16777216) is still allowed and waits for its bytes, and one more than that is bad.
  struct Case {
    const char* name;
    std::string buf;
    FrameSplit::Kind want;
  } cases[] = {
      {"empty", "", FrameSplit::kNeedMore},
      {"part of the length", fromHex("000000"), FrameSplit::kNeedMore},
      {"part of the body", fromHex("00000005") + "abc", FrameSplit::kNeedMore},
      {"negative length", fromHex("ffffffff"), FrameSplit::kBad},
      {"over the limit", fromHex("01000001"), FrameSplit::kBad},
      {"at the limit, still arriving", fromHex("01000000"), FrameSplit::kNeedMore},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFrame(c.buf).kind, c.want) << c.name;
}

// Paths start with one slash and have no empty, "." or ".." segment and no trailing slash. They
// contain no NUL, control, C1 control or private-use character, and only valid UTF-8. Names that
// merely contain dots pass.
TEST(Proto, ValidPath) {
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"/", true},
      {"/a", true},
      {"/a/b-c_d.e", true},
      {"/a/.b", true},
      {"/a/..b", true},
      {"/a.", true},
      {"/caf\xc3\xa9", true},
      {"", false},
      {"a", false},
      {"/a/", false},
      {"//a", false},
      {"/a//b", false},
      {"/.", false},
      {"/a/.", false},
      {"/a/..", false},
      {"/./a", false},
      {"/a/../b", false},
      {std::string("/a\0b", 4), false},
      {"/a\x01", false},
      {"/a\x7f", false},
      {"/\xc2\x85", false},      // U+0085, a C1 control
      {"/\xef\x80\x80", false},  // U+F000, private use
      {"/\xff", false},          // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPath(c.path), c.valid) << c.path;
  // With the second argument true, a trailing slash is allowed: "/a/" passes here but fails above.
  EXPECT_TRUE(ValidPath("/a/seq-", true));
  EXPECT_TRUE(ValidPath("/a/", true));
}

// PermAll is 31, and the id is the user name, a colon and a value fixed by these credentials, the
// same id the create frame carries.
TEST(Proto, DigestACL) {
  const auto acl = DigestACL(PermAll, "user", "password");
  ASSERT_EQ(acl.size(), 1u);
  EXPECT_EQ(acl[0].Perms, 31);
  EXPECT_EQ(acl[0].Scheme, "digest");
  EXPECT_EQ(acl[0].ID, "user:tpUq/4Pn5A64fVZyQ0gOJ8ZWqkY=");
}

// Each server code maps to one shared error object with a fixed text, and CodeOf maps it back. An
// unknown code shares SystemError's text, Ok maps to no error, and an error from elsewhere reads
// as SystemError.
TEST(Errors, TextsAndCodes) {
  struct Case {
    Code code;
    const char* text;
  } cases[] = {
      {Code::NoNode, "zk: node does not exist"},
      {Code::NodeExists, "zk: node already exists"},
      {Code::BadVersion, "zk: version conflict"},
      {Code::NoAuth, "zk: not authenticated"},
      {Code::NotEmpty, "zk: node has children"},
      {Code::SessionExpired, "zk: session has been expired by the server"},
      {Code::InvalidACL, "zk: invalid ACL specified"},
      {Code::AuthFailed, "zk: client authentication failed"},
      {Code::SessionMoved, "zk: session moved to another server, so operation is ignored"},
      {Code::NoChildrenForEphemerals, "zk: ephemeral nodes may not have children"},
      {Code::APIError, "zk: api error"},
      {Code::BadArguments, "invalid arguments"},
      {Code::SystemError, "zk: unknown error"},
      {static_cast<Code>(-127), "zk: unknown error"},
  };
  for (const auto& c : cases) {
    const errors::error e = ErrorFor(c.code);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), c.text);
    EXPECT_EQ(e->TypeName(), "*errors.errorString");
    EXPECT_EQ(CodeOf(e), c.code);
    // The same object comes back each time, so errors can be compared with ==, as the fault checks
    // compare against ErrorFor(Code::NoNode).
    EXPECT_EQ(ErrorFor(c.code), e) << "one object per code";
  }
  EXPECT_EQ(ErrorFor(Code::Ok), nullptr);
  EXPECT_EQ(CodeOf(nullptr), Code::Ok);
  EXPECT_EQ(CodeOf(errors::New("elsewhere")), Code::SystemError);
  EXPECT_EQ(errors::Text(ErrNoServer()), "zk: could not connect to a server");
  EXPECT_EQ(errors::Text(ErrConnectionClosed()), "zk: connection closed");
  EXPECT_EQ(errors::Text(ErrClosing()), "zk: zookeeper is closing");
  EXPECT_EQ(errors::Text(ErrInvalidPath()), "zk: invalid path");
}

}  // namespace
