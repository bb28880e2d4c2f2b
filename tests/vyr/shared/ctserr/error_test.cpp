/*
 * Tests ctserr errors. New and NewWithErrors build an ErrorT from a code, a message and underlying
 * errors. Its text is "Code: message", followed by ", " and the underlying texts joined together
 * when any are non-empty. PopulateRestError fills a RestErrorT with the code's name, the code's
 * general message from the table and the detail text. ErrorCodeT maps exact code names to HTTP
 * statuses and falls back to 500. PeerServiceErrorT keeps a status and body unchanged.
 */
#include "vyr/shared/ctserr/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vyr/shared/ctserr/errmap.hpp"

namespace ctserr {
namespace {

// One error together with its expected text and REST form.
struct TextCase {
  std::string_view name;
  Error err;
  std::string text;
  RestErrorT rest;
};

TEST(ErrorT, TextFormAndRestError) {
  // Underlying texts are joined with nothing between them, "a" and "b" giving "ab". Empty texts
  // and nullptr entries add nothing, and a nested ErrorT contributes its full text. A code with no
  // table entry gets the generic unknown message.
  const std::vector<TextCase> cases{
      {"no underlying error",
       New(ErrDBAccessFailed, "Failed to query agents"),
       "ErrDBAccessFailed: Failed to query agents",
       {"ErrDBAccessFailed", "An unknown error occurred while accessing the database",
        "Failed to query agents"}},
      {"one underlying error",
       New(ErrInputError, "Bad body", errors::New("unexpected EOF")),
       "ErrInputError: Bad body, unexpected EOF",
       {"ErrInputError", "An error occurred while reading the input request",
        "Bad body, unexpected EOF"}},
      {"underlying texts joined without separator",
       NewWithErrors(ErrConfigWriteFailed, "Push failed", {errors::New("a"), errors::New("b")}),
       "ErrConfigWriteFailed: Push failed, ab",
       {"ErrConfigWriteFailed",
        "An error occured while writing the configuration into config store", "Push failed, ab"}},
      {"empty underlying text reads as none",
       New(ErrInternalError, "x", errors::New("")),
       "ErrInternalError: x",
       {"ErrInternalError", "An internal error occurred", "x"}},
      {"missing underlying errors are dropped",
       NewWithErrors(ErrNoSuchEntry, "no agent", {nullptr, errors::New("gone"), nullptr}),
       "ErrNoSuchEntry: no agent, gone",
       {"ErrNoSuchEntry", "The specified name or id does not exist", "no agent, gone"}},
      {"coded error nested in a coded error",
       New(ErrContactingAgentFailed, "call failed", New(ErrAgentResponseError, "read")),
       "ErrContactingAgentFailed: call failed, ErrAgentResponseError: read",
       {"ErrContactingAgentFailed", "An error occurred when contacting the agent",
        "call failed, ErrAgentResponseError: read"}},
      {"code missing from the message table",
       New(ErrTokenInvalidOrExpired, "expired"),
       "ErrTokenInvalidOrExpired: expired",
       {"ErrTokenInvalidOrExpired", "Unknown internal error occurred", "expired"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ErrorT* e = AsErrorT(c.err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), c.text);
    EXPECT_EQ(e->String(), c.text);
    EXPECT_EQ(c.err->Error(), c.text);
    // Starting from stale values shows PopulateRestError overwrites all three fields.
    RestErrorT rest{"stale", "stale", "stale"};
    e->PopulateRestError(rest);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(ErrorT, KeepsItsFieldsAndType) {
  // Code, Message and OrigErrs return what New was given, and with no underlying error OrigErrs is
  // empty. TypeName gives a fixed name per kind of error.
  Error inner = errors::New("disk full");
  Error err = New(ErrDBUpdateFailed, "update failed", inner);
  const ErrorT* e = AsErrorT(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), ErrDBUpdateFailed);
  EXPECT_EQ(e->Message(), "update failed");
  ASSERT_EQ(e->OrigErrs().size(), 1u);
  EXPECT_EQ(e->OrigErrs()[0], inner);  // shared, not copied
  EXPECT_EQ(err->TypeName(), "*ctserr.ErrorT");
  EXPECT_TRUE(AsErrorT(New(ErrInternalError, "x"))->OrigErrs().empty());
}

TEST(ErrorT, AsErrorTOnOtherKinds) {
  // A null error, a plain error and a peer service error all give null.
  EXPECT_EQ(AsErrorT(nullptr), nullptr);
  EXPECT_EQ(AsErrorT(errors::New("plain")), nullptr);
  EXPECT_EQ(AsErrorT(NewPeerServiceError(502, "bad gateway")), nullptr);
}

TEST(ErrorCodeT, StatusAndGeneralMessage) {
  struct Case {
    ErrorCodeT code;
    int status;
    std::string_view message;
  };
  // Statuses by group: 401 and 403 for access codes, 400 for input codes, 429 for database and S3
  // codes, 503 for ErrObjectCorrupted, and 500 for all others. Some codes have a status but no
  // message, e.g. ErrTokenInvalidOrExpired is 401 yet reads as unknown.
  const Case cases[]{
      {ErrAccessDenied, 401, "Access denied"},
      {ErrTokenInvalidOrExpired, 401, "Unknown internal error occurred"},
      {ErrInvalidDN, 403, "Invalid DN"},
      {ErrInvalidUser, 403, "Invalid user"},
      {ErrInputError, 400, "An error occurred while reading the input request"},
      {ErrInvalidInput, 400, "Input data is invalid"},
      {ErrInvalidInputFormat, 400, "Input data format is invalid"},
      {ErrInvalidRoleType, 400, "Role type is invalid"},
      {ErrMarshallingFailed, 400, "An error occured while marshalling the data"},
      {ErrUnmarshallingFailed, 400, "An error occurred while unmarshalling the data"},
      {ErrDBAccessFailed, 429, "An unknown error occurred while accessing the database"},
      {ErrDBUpdateFailed, 429, "An error occurred while updating the database"},
      {ErrS3ConnectionFailed, 429, "Unknown internal error occurred"},
      {ErrObjectCorrupted, 503, "Unknown internal error occurred"},
      {ErrAgentFailedRequest, 500, "Agent failed to process the request"},
      {ErrAgentModificationNotAllowed, 500, "Unable to modify the agent for the existing tier"},
      {ErrAgentResponseError, 500, "An error occurred while reading the response from the agent"},
      {ErrAgentResponseInvalidFormat, 500, "Agent responded with invalid data format"},
      {ErrConfigNotFound, 500, "Unable to find the configuration information in config store"},
      {ErrConfigReadFailed, 500, "An error occurred while reading the configuration"},
      {ErrConfigWriteFailed, 500,
       "An error occured while writing the configuration into config store"},
      {ErrContactingAgentFailed, 500, "An error occurred when contacting the agent"},
      {ErrCreateFailed, 500, "Unknown internal error occurred"},
      {ErrInitDBFailed, 500, "An error occurred during initialization of database"},
      {ErrInternalError, 500, "An internal error occurred"},
      {ErrNoSuchEntry, 500, "The specified name or id does not exist"},
      // Codes compare exactly: case matters, and unknown codes fall back.
      {ErrorCodeT{"errinputerror"}, 500, "Unknown internal error occurred"},
      {ErrorCodeT{"ErrInputError "}, 500, "Unknown internal error occurred"},
      {ErrorCodeT{"ErrSomethingElse"}, 500, "Unknown internal error occurred"},
      {ErrorCodeT{}, 500, "Unknown internal error occurred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.String());
    EXPECT_EQ(c.code.GetHTTPError(), c.status);
    RestErrorT rest;
    AsErrorT(New(c.code, "m"))->PopulateRestError(rest);
    EXPECT_EQ(rest.Code, c.code.String());
    EXPECT_EQ(rest.Message, c.message);
  }
}

TEST(ErrorCodeT, NamedConstantsCarryTheirOwnName) {
  // String and View give the constant's own name. ErrCreateFailed has a status but
  // LookupErrorMessage finds no entry for it.
  EXPECT_EQ(ErrDBAccessFailed.String(), "ErrDBAccessFailed");
  EXPECT_EQ(ErrAgentModificationNotAllowed.View(), "ErrAgentModificationNotAllowed");
  EXPECT_FALSE(ErrDBAccessFailed == ErrDBUpdateFailed);
  EXPECT_FALSE(LookupErrorMessage("ErrCreateFailed").has_value());
}

TEST(PeerServiceErrorT, CarriesStatusAndBody) {
  // The body comes back byte for byte, trailing newline included, from Error, String and
  // PeerError, and the status from GetHTTPError. An ErrorT is not a peer service error.
  const std::string body = "{\"error\":\"agent busy\"}\n";
  Error err = NewPeerServiceError(503, body);
  const PeerServiceErrorT* p = AsPeerServiceErrorT(err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetHTTPError(), 503);
  EXPECT_EQ(p->Error(), body);
  EXPECT_EQ(p->String(), body);
  EXPECT_EQ(p->PeerError(), body);
  EXPECT_EQ(err->TypeName(), "*ctserr.PeerServiceErrorT");
  EXPECT_EQ(AsPeerServiceErrorT(New(ErrInternalError, "x")), nullptr);
}

}  // namespace
}  // namespace ctserr
