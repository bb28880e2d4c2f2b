// ZooKeeper server bytes as the network client decodes them: the first input byte picks the
// request the replies answer, the rest is a stream of frames, the first of them the connect
// response. Nothing may crash or read past the input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/zk/proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zk::proto;
  static constexpr std::int32_t kOps[] = {
      kOpCreate, kOpDelete,       kOpExists, kOpGetData,    kOpSetData,      kOpGetChildren,
      kOpPing,   kOpGetChildren2, kOpAuth,   kOpSetWatches, kOpCloseSession, 77};
  if (size == 0) return 0;
  const std::int32_t op = kOps[data[0] % (sizeof kOps / sizeof kOps[0])];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  // One frame body on its own, as DecodeReply gets it.
  Reply whole;
  DecodeReply(in, op, &whole);

  // A small frame limit, so that long lengths take the refusal path too.
  bool first = true;
  for (;;) {
    const FrameSplit s = SplitFrame(in, 1 << 16);
    if (s.kind != FrameSplit::kFrame) break;
    if (first) {
      ConnectResponse r;
      DecodeConnectResponse(s.frame, &r);
      first = false;
    } else {
      ReplyHeader h;
      Reply r;
      if (DecodeReplyHeader(s.frame, &h)) DecodeReply(s.frame, op, &r);
    }
    in.remove_prefix(s.consumed);
  }
  return 0;
}
