#pragma once
// ZooKeeper's Jute wire format, as the client speaks it: big-endian ints and longs, byte
// buffers and strings with an int32 length (-1 = null), vectors with an int32 count, every
// frame prefixed with the int32 length of the rest. Internal to platform/zk, its tests and
// its fuzz target. Every read of server bytes is bounds-checked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zk/zk.hpp"

namespace zk::proto {

// Opcodes (ZooDefs.OpCode) of the requests this client sends.
enum Op : std::int32_t {
  kOpNotification = 0,
  kOpCreate = 1,
  kOpDelete = 2,
  kOpExists = 3,
  kOpGetData = 4,
  kOpSetData = 5,
  kOpGetChildren = 8,
  kOpPing = 11,
  kOpGetChildren2 = 12,
  kOpAuth = 100,
  kOpSetWatches = 101,
  kOpCloseSession = -11,
};

// Reserved xids: the server echoes them for the matching packets.
inline constexpr std::int32_t kXidWatch = -1, kXidPing = -2, kXidAuth = -4, kXidSetWatches = -8;

// A reply frame longer than this is a protocol error (the server's own limit is 1 MiB).
inline constexpr std::size_t kMaxFrame = 16u << 20;

// Builds one frame: the length prefix is filled in by Take().
class Writer {
 public:
  Writer() : b_(4, '\0') {}
  Writer& Int(std::int32_t v);
  Writer& Long(std::int64_t v);
  Writer& Bool(bool v);
  Writer& Buffer(std::string_view v);  // also ustring: same encoding
  Writer& Strings(const std::vector<std::string>& v);
  Writer& Raw(std::string_view v);
  // The frame with its length prefix.
  std::string Take();

 private:
  std::string b_;
};

// Reads fields off a byte range; after the first failure every read fails.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool Int(std::int32_t* v);
  bool Long(std::int64_t* v);
  bool Bool(bool* v);
  bool Buffer(std::string* v);  // null (-1) reads as empty
  bool Strings(std::vector<std::string>* v);
  bool ReadStat(Stat* s);
  std::size_t Remaining() const { return b_.size() - pos_; }
  bool ok() const { return ok_; }

 private:
  bool Need(std::size_t n);
  std::string_view b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

struct ConnectRequest {
  std::int64_t lastZxidSeen = 0;
  std::int32_t timeOut = 0;  // ms
  std::int64_t sessionId = 0;
  std::string passwd = std::string(16, '\0');
};
std::string ConnectFrame(const ConnectRequest& r);

// A request frame: RequestHeader{xid, op} then the encoded body.
std::string RequestFrame(std::int32_t xid, std::int32_t op, std::string_view body);

// Request bodies.
std::string PathWatchBody(std::string_view path, bool watch);  // exists, getData, getChildren2
std::string CreateBody(std::string_view path, std::string_view data, const std::vector<ACL>& acl,
                       std::int32_t flags);
std::string DeleteBody(std::string_view path, std::int32_t version);
std::string SetDataBody(std::string_view path, std::string_view data, std::int32_t version);
std::string AuthBody(std::string_view scheme, std::string_view auth);
std::string SetWatchesBody(std::int64_t relativeZxid, const std::vector<std::string>& data,
                           const std::vector<std::string>& exist,
                           const std::vector<std::string>& child);

// Splits the first frame off buf: kFrame with the frame (without its length) and the bytes it
// used, kNeedMore when buf holds only part of it, kBad for a negative or oversized length.
struct FrameSplit {
  enum Kind { kNeedMore, kFrame, kBad } kind = kNeedMore;
  std::string_view frame;
  std::size_t consumed = 0;
};
FrameSplit SplitFrame(std::string_view buf, std::size_t maxFrame = kMaxFrame);

struct ConnectResponse {
  std::int32_t protocolVersion = 0;
  std::int32_t timeOut = 0;  // <= 0: the session is expired or unknown
  std::int64_t sessionId = 0;
  std::string passwd;
  bool readOnly = false;  // absent from old servers
};
bool DecodeConnectResponse(std::string_view frame, ConnectResponse* out);

struct ReplyHeader {
  std::int32_t xid = 0;
  std::int64_t zxid = 0;
  std::int32_t err = 0;
};
bool DecodeReplyHeader(std::string_view frame, ReplyHeader* out);

// A decoded reply; which body fields are set depends on the request.
struct Reply {
  ReplyHeader hdr;
  std::string data;                   // getData
  std::string path;                   // create
  Stat stat;                          // exists, getData, setData, getChildren2
  std::vector<std::string> children;  // getChildren, getChildren2
  std::int32_t eventType = 0;         // notification (xid -1)
  std::int32_t eventState = 0;
  std::string eventPath;
};
// Decodes a whole reply frame to a request of opcode op (looked up by the caller from the
// header's xid; ignored for the reserved xids). The body is read only when err is 0. Bytes
// after the body are tolerated (newer servers may append fields).
bool DecodeReply(std::string_view frame, std::int32_t op, Reply* out);

// The client-side path check: absolute, no empty, "." or ".." element, no trailing slash
// (allowed for sequential creates), no control or reserved characters, valid UTF-8.
bool ValidPath(std::string_view path, bool sequential = false);

// The digest scheme's id for "user:password": "user:" + base64(sha1("user:password")).
std::string DigestID(std::string_view userColonPassword);

}  // namespace zk::proto
