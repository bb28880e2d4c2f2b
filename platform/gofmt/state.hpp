#pragma once
// The formatting state and the Formatter hook of gofmt (gofmt.hpp): what a Formatter
// specialization writes to, and the type-erased arguments the engine walks.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/record/record.hpp"

namespace gofmt {


class State;

template <class T, class Enable = void>
struct Formatter {
  static constexpr bool unprintable = true;
};

// The flags of one directive, as Go's fmt keeps them. For %v the '+' and '#' flags move to
// plusV and sharpV, which are not number flags but ask for field names and Go syntax.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plusV = false;
  bool sharpV = false;
  bool widPresent = false;
  bool precPresent = false;
  int wid = 0;
  int prec = 0;
};

namespace detail {

// What the printer needs to know of an argument's type, without templates.
struct TypeOps {
  void (*format)(State&, const void*);
  void (*typeName)(std::string&, const void*);
  bool (*isNil)(const void*);           // nil interface; null: never
  bool (*isString)(const void*);        // a string for Sprint's spacing; null: never
  const void* (*address)(const void*);  // %p; null: not a pointer
  bool isError;                         // accepted by Errorf's %w
};

struct Arg {
  const void* obj;
  const TypeOps* ops;
};

struct Engine;

void appendf(std::string& out, std::string_view format, const Arg* args, std::size_t n,
             bool wrapErrs);
void appendPrint(std::string& out, const Arg* args, std::size_t n);
void formatError(State& st, const errors::ErrorObj* err);
void formatDuration(State& st, std::int64_t ns);
void sortByKey(const void** items, std::size_t n, bool (*less)(const void*, const void*));

}  // namespace detail

// The printer as a Formatter sees it: the verb and flags of the directive being printed, and
// Go's own forms for the basic kinds. Width, precision and flags apply to each basic value.
class State {
 public:
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  char32_t Verb() const noexcept { return verb_; }
  const Flags& GetFlags() const noexcept { return flags_; }
  // %+v: records print their field names.
  bool PlusV() const noexcept { return flags_.plusV; }
  // The value is an argument itself, not a field, element, key or pointee.
  bool TopLevel() const noexcept { return depth_ == 0; }
  // Printing the value of a %!verb(type=value) form: Stringers print their raw value.
  bool Erroring() const noexcept { return erroring_; }

  // Raw text, no padding (brackets, separators).
  void Write(std::string_view raw) { out_.append(raw); }
  void Write(char c) { out_.push_back(c); }

  // Go's forms for the current verb; a verb the kind does not take prints %!verb(type=value).
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Float(double v, int bits = 64);
  void Bool(bool v);
  // A pointer that is not followed: <nil> or 0x-address for %v, the address for %p, %d, %x.
  void Pointer(const void* p);
  // %!verb(type=value) for the value being printed.
  void BadVerb();

  // A field, element, key or pointee, printed with the same verb and flags.
  template <class T>
  void Value(const T& v);
  // The value an interface holds, printed in its place.
  template <class T>
  void Inline(const T& v);

 private:
  friend struct detail::Engine;
  explicit State(std::string& out) noexcept : out_(out) {}

  std::string& out_;
  Flags flags_;
  char32_t verb_ = 'v';
  int depth_ = 0;
  bool erroring_ = false;
  bool wrapErrs_ = false;
  const void* cur_ = nullptr;
  const detail::TypeOps* curOps_ = nullptr;
};

}  // namespace gofmt
