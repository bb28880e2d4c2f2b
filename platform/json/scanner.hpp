#pragma once
// Go's JSON scanner state machine, byte by byte. It gives Go's exact syntax error texts, so it
// runs when the fast parser refuses an input, and it checks custom MarshalJSON output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json::detail {

class Scanner {
 public:
  enum Op {
    kContinue,
    kBeginLiteral,
    kBeginObject,
    kObjectKey,
    kObjectValue,
    kEndObject,
    kBeginArray,
    kArrayValue,
    kEndArray,
    kSkipSpace,
    kEnd,
    kError,
  };

  Scanner() { Reset(); }
  void Reset();
  Op Step(unsigned char c);
  // End of input: kEnd when a whole value was seen, else kError.
  Op Eof();
  bool failed() const { return failed_; }
  const std::string& err() const { return err_; }
  // Bytes stepped so far, for the error offset.
  std::int64_t bytes = 0;

 private:
  enum class State : unsigned char {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    k1,
    k0,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kT,
    kTr,
    kTru,
    kF,
    kFa,
    kFal,
    kFals,
    kN,
    kNu,
    kNul,
    kError,
  };
  enum Parse : unsigned char { kParseObjectKey, kParseObjectValue, kParseArrayValue };

  Op beginValue(unsigned char c);
  Op beginString(unsigned char c);
  Op endValue(unsigned char c);
  Op endTop(unsigned char c);
  Op number0(unsigned char c);
  Op eSign(unsigned char c);
  Op push(unsigned char c, Parse p, Op success);
  void pop();
  Op literal(unsigned char c, char want, State next, const char* context);
  Op error(unsigned char c, std::string_view context);

  State step_;
  bool endTop_;
  bool failed_;
  std::vector<Parse> parseState_;
  std::string err_;
};

// The syntax error text for data as a whole value, or "" when valid; offset gets the bytes
// read before the error. Texts are Go's checkValid ones, which clients see in 400 replies.
std::string CheckValid(std::string_view data, std::int64_t* offset = nullptr);

// Where the first value of data ends, or why it does not, as Go's Decoder finds it.
struct FirstValue {
  std::size_t end = 0;  // the value is data[0:end]
  std::string err;      // "EOF", "unexpected EOF" or a syntax error text
  std::int64_t offset = 0;
};
FirstValue ScanFirst(std::string_view data);

// Appends src without white space outside strings, with <, >, &, U+2028 and U+2029 escaped
// (Go's appendCompact with HTML escaping). Returns the syntax error text, or "" when valid.
std::string AppendCompact(std::string& out, std::string_view src);

}  // namespace json::detail
