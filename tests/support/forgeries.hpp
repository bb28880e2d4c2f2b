#pragma once
// The forged and misused tokens the token check must refuse, each with its exact reply: one
// table, run against the check in its adapter chain and against the real daemon over HTTP, so
// that both levels hold the same texts.

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct Forgery {
  std::string name;
  std::string route;  // the path it is sent to, with a body naming an agent
  std::string token;  // sent as "Authorization: Bearer <token>"; empty: no token at all
  std::string reply;  // the 401 reply's body
};

// The table for a check whose product key is key. Made at the time of the run: some tokens
// are only just expired or only not yet valid.
std::vector<Forgery> Forgeries(std::string_view key);

// The reply bodies of the check's three refusals: a token that does not verify (with the
// verifier's reason), a verified token of the wrong "type", a role the route does not admit.
std::string InvalidTokenReply(std::string_view reason);
std::string WrongTypeReply();
std::string DeniedReply();

}  // namespace testsupport
