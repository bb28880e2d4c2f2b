/*
 * Encodes and decodes the client's wire format: big-endian integers, length-prefixed byte strings
 * and string lists, with each message framed by a 4-byte length. Writer appends fields and Take
 * fills the frame prefix; the body helpers strip that prefix so RequestFrame can frame xid, op and
 * body as one message. Reader walks a frame with a sticky failure flag, so a chain of reads stops
 * at the first short field. SplitFrame cuts whole frames from a byte stream, while ValidPath and
 * DigestID hold the path rules and digest ids the fake also uses.
 */
#include "platform/zk/proto.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <utility>

#include "platform/utf8/utf8.hpp"

namespace zk::proto {

Writer& Writer::Int(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  // The bits go through uint32 and are written high byte first: 258 becomes 00 00 01 02.
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 8), static_cast<char>(u)};
  b_.append(b, 4);
  return *this;
}

Writer& Writer::Long(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  // High word first, matching the byte order Reader::Long reads back.
  Int(static_cast<std::int32_t>(u >> 32));
  return Int(static_cast<std::int32_t>(u & 0xffffffffu));
}

Writer& Writer::Bool(bool v) {
  b_.push_back(v ? '\1' : '\0');
  return *this;
}

Writer& Writer::Buffer(std::string_view v) {
  // An empty view writes length 0, never the -1 that Reader::Buffer reads as null.
  Int(static_cast<std::int32_t>(v.size()));
  b_.append(v);
  return *this;
}

Writer& Writer::Strings(const std::vector<std::string>& v) {
  Int(static_cast<std::int32_t>(v.size()));
  for (const auto& s : v) Buffer(s);
  return *this;
}

Writer& Writer::Raw(std::string_view v) {
  b_.append(v);
  return *this;
}

std::string Writer::Take() {
  // The first four bytes are the length slot, overwritten with the count after them: 10 body bytes
  // make a 14-byte buffer and a prefix of 10. The Writer is left moved-from.
  const auto n = static_cast<std::uint32_t>(b_.size() - 4);
  b_[0] = static_cast<char>(n >> 24);
  b_[1] = static_cast<char>(n >> 16);
  b_[2] = static_cast<char>(n >> 8);
  b_[3] = static_cast<char>(n);
  return std::move(b_);
}

bool Reader::Need(std::size_t n) {
  // Sticky: after one short read every later call fails, so chained reads need only the final
  // result.
  if (!ok_ || b_.size() - pos_ < n) ok_ = false;
  return ok_;
}

bool Reader::Int(std::int32_t* v) {
  if (!Need(4)) return false;
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(b_[pos_++]);
  *v = static_cast<std::int32_t>(u);
  return true;
}

bool Reader::Long(std::int64_t* v) {
  if (!Need(8)) return false;
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(b_[pos_++]);
  *v = static_cast<std::int64_t>(u);
  return true;
}

bool Reader::Bool(bool* v) {
  if (!Need(1)) return false;
  *v = b_[pos_++] != 0;
  return true;
}

bool Reader::Buffer(std::string* v) {
  std::int32_t n = 0;
  if (!Int(&n)) return false;
  // -1 marks a null buffer, read as an empty string.
  if (n == -1) {
    v->clear();
    return true;
  }
  if (n < 0 || !Need(static_cast<std::size_t>(n))) return ok_ = false;
  v->assign(b_.data() + pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return true;
}

bool Reader::Strings(std::vector<std::string>* v) {
  std::int32_t n = 0;
  if (!Int(&n)) return false;
  v->clear();
  if (n == -1) return true;
  // Each element takes at least its 4-byte length: a count beyond that is a lie, refused
  // before anything is allocated for it.
  if (n < 0 || static_cast<std::size_t>(n) > Remaining() / 4) return ok_ = false;
  v->reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    if (!Buffer(&v->emplace_back())) return false;
  }
  return true;
}

bool Reader::ReadStat(Stat* s) {
  // Stat fields in their wire order; && stops at the first short field.
  return Long(&s->Czxid) && Long(&s->Mzxid) && Long(&s->Ctime) && Long(&s->Mtime) &&
         Int(&s->Version) && Int(&s->Cversion) && Int(&s->Aversion) && Long(&s->EphemeralOwner) &&
         Int(&s->DataLength) && Int(&s->NumChildren) && Long(&s->Pzxid);
}

std::string ConnectFrame(const ConnectRequest& r) {
  return Writer()
      .Int(0)  // protocolVersion
      .Long(r.lastZxidSeen)
      .Int(r.timeOut)
      .Long(r.sessionId)
      .Buffer(r.passwd)
      .Bool(false)  // readOnly: never ask for a read-only server
      .Take();
}

std::string RequestFrame(std::int32_t xid, std::int32_t op, std::string_view body) {
  // The body lacks its own prefix, so xid, op and body get a single length.
  return Writer().Int(xid).Int(op).Raw(body).Take();
}

namespace {
// A body without its frame prefix.
std::string body(Writer& w) {
  return w.Take().substr(4);
}
}  // namespace

std::string PathWatchBody(std::string_view path, bool watch) {
  return body((Writer().Buffer(path).Bool(watch)));
}

std::string CreateBody(std::string_view path, std::string_view data, const std::vector<ACL>& acl,
                       std::int32_t flags) {
  Writer w;
  w.Buffer(path).Buffer(data).Int(static_cast<std::int32_t>(acl.size()));
  for (const auto& a : acl) w.Int(a.Perms).Buffer(a.Scheme).Buffer(a.ID);
  w.Int(flags);
  return body(w);
}

std::string DeleteBody(std::string_view path, std::int32_t version) {
  return body((Writer().Buffer(path).Int(version)));
}

std::string SetDataBody(std::string_view path, std::string_view data, std::int32_t version) {
  return body((Writer().Buffer(path).Buffer(data).Int(version)));
}

std::string AuthBody(std::string_view scheme, std::string_view auth) {
  return body((Writer().Int(0).Buffer(scheme).Buffer(auth)));
}

std::string SetWatchesBody(std::int64_t relativeZxid, const std::vector<std::string>& data,
                           const std::vector<std::string>& exist,
                           const std::vector<std::string>& child) {
  return body((Writer().Long(relativeZxid).Strings(data).Strings(exist).Strings(child)));
}

FrameSplit SplitFrame(std::string_view buf, std::size_t maxFrame) {
  FrameSplit s;
  // Under 4 bytes the prefix itself is incomplete: s is returned without being marked kBad or
  // kFrame.
  if (buf.size() < 4) return s;
  std::int32_t n = 0;
  Reader(buf.substr(0, 4)).Int(&n);
  // A negative or oversized length cannot be waited out, so the stream is marked bad at once.
  if (n < 0 || static_cast<std::size_t>(n) > maxFrame) {
    s.kind = FrameSplit::kBad;
    return s;
  }
  const auto len = static_cast<std::size_t>(n);
  // With prefix 10, 12 buffered bytes wait for more; with 14 the frame is bytes 4 to 13 and
  // consumed is 14.
  if (buf.size() - 4 < len) return s;
  s.kind = FrameSplit::kFrame;
  s.frame = buf.substr(4, len);
  s.consumed = 4 + len;
  return s;
}

bool DecodeConnectResponse(std::string_view frame, ConnectResponse* out) {
  Reader r(frame);
  if (!(r.Int(&out->protocolVersion) && r.Int(&out->timeOut) && r.Long(&out->sessionId) &&
        r.Buffer(&out->passwd))) {
    return false;
  }
  out->readOnly = false;
  // The trailing read-only byte is optional; when absent readOnly stays false.
  if (r.Remaining() > 0) r.Bool(&out->readOnly);
  return true;
}

bool DecodeReplyHeader(std::string_view frame, ReplyHeader* out) {
  Reader r(frame);
  return r.Int(&out->xid) && r.Long(&out->zxid) && r.Int(&out->err);
}

bool DecodeReply(std::string_view frame, std::int32_t op, Reply* out) {
  Reader r(frame);
  if (!(r.Int(&out->hdr.xid) && r.Long(&out->hdr.zxid) && r.Int(&out->hdr.err))) return false;
  // Watch notifications carry event type, state and path in place of a reply body.
  if (out->hdr.xid == kXidWatch) {
    return r.Int(&out->eventType) && r.Int(&out->eventState) && r.Buffer(&out->eventPath);
  }
  // Errors and the replies to ping, auth and set-watches end after the header.
  if (out->hdr.err != 0 || out->hdr.xid == kXidPing || out->hdr.xid == kXidAuth ||
      out->hdr.xid == kXidSetWatches) {
    return true;
  }
  // op is the request this reply answers, which the frame does not carry; an unknown op fails the
  // decode.
  switch (op) {
    case kOpCreate:
      return r.Buffer(&out->path);
    case kOpExists:
    case kOpSetData:
      return r.ReadStat(&out->stat);
    case kOpGetData:
      return r.Buffer(&out->data) && r.ReadStat(&out->stat);
    case kOpGetChildren:
      return r.Strings(&out->children);
    case kOpGetChildren2:
      return r.Strings(&out->children) && r.ReadStat(&out->stat);
    case kOpDelete:
    case kOpPing:
    case kOpAuth:
    case kOpSetWatches:
    case kOpCloseSession:
      return true;
    default:
      return false;
  }
}

bool ValidPath(std::string_view path, bool sequential) {
  // "/a/b", "/.x" and "/..." pass; "/a//b", "/a/./b", "/a/.." and, unless sequential, "/a/" fail.
  if (path.empty() || path[0] != '/') return false;
  const std::size_t n = path.size();
  if (n == 1) return true;
  if (!sequential && path[n - 1] == '/') return false;
  for (std::size_t i = 1; i < n;) {
    const auto [r, w] = utf8::DecodeRune(path, i);
    if (r == '/') {
      // i is at least 1, so path[i-1] exists; two slashes in a row mean an empty element.
      if (path[i - 1] == '/') return false;
    } else if (r == '.') {
      // "." or ".." as a whole element.
      std::size_t start = i;
      // At the second dot of "..", start moves back to the first so the next test looks before
      // both.
      if (path[start - 1] == '.') --start;
      if (path[start - 1] == '/') {
        // The dots are refused only when the element ends here, at the path's end or a slash;
        // "/.x" passes.
        if (i + 1 == n || path[i + 1] == '/') return false;
      }
    } else if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || (r >= 0xF000 && r <= 0xF8FF) ||
               (r >= 0xFFF0 && r < 0xFFFF)) {
      return false;
    }
    i += w;
  }
  return true;
}

// SHA-1 of the whole "user:password", base64-encoded from 20 bytes into 28 characters and prefixed
// with the user and ':'; without ':' the whole input is taken as the user.
std::string DigestID(std::string_view userColonPassword) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(userColonPassword.data()), userColonPassword.size(),
       md);
  // Room for the 28 encoded characters plus the NUL EVP_EncodeBlock appends.
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int len = EVP_EncodeBlock(b64, md, SHA_DIGEST_LENGTH);
  const std::string_view user = userColonPassword.substr(0, userColonPassword.find(':'));
  return std::string(user) + ":" + std::string(reinterpret_cast<char*>(b64), len);
}

}  // namespace zk::proto
