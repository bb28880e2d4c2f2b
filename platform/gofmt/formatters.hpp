/*
 * Gives each C++ value the printing of the Go value it stands for, through Formatter
 * specializations picked by concepts that exclude one another. makeArg pairs a pointer to the
 * value with a constant per-type table of erased hooks: format, dynamic type name, and optional
 * nil, string and address tests. Sprintf can then walk arguments without templates. Containers,
 * pointers, records and optionals print their parts through State::Value or State::Inline. Those
 * calls swap the state's current object and ops in and out around each nested Format.
 * checkPrintable turns an unsupported type into a compile error rather than output.
 */
#pragma once
// The builtin Formatter specializations of gofmt (gofmt.hpp): how each C++ value prints as
// the Go value it stands for, and the type machinery that picks the specialization.

#include "platform/gofmt/state.hpp"

namespace gofmt {

namespace detail {

// A false that depends on T, so a static_assert on it fires only when its branch is instantiated.
template <class>
inline constexpr bool alwaysFalse = false;

// A Formatter that declares a member named unprintable marks T as rejected; checkPrintable turns
// that into a compile error.
template <class T>
concept Printable = !requires {
  Formatter<T>::unprintable;
};

// Character types are kept out of Integer so they fail checkPrintable instead of printing as
// numbers; char32_t is not among them and prints as an int32 rune.
template <class T>
concept CharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t>;

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !CharType<T>;

template <class T>
concept ErrorObject = std::is_class_v<T> && std::derived_from<T, errors::ErrorObj>;

// Error objects are excluded, so a type deriving from errors::ErrorObj takes the error formatter
// even when it has a String() method.
template <class T>
concept Stringer = std::is_class_v<T> && !ErrorObject<T> && requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept StdString = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

// The map, sequence and duration concepts all require Plain, so a stringer, error or record that
// also iterates keeps its own formatter.
template <class T>
concept Plain = std::is_class_v<T> && !Stringer<T> && !ErrorObject<T> && !record::Record<T>;

template <class T>
concept PlainRecord = record::Record<T> && !Stringer<T> && !ErrorObject<T>;

// key_type alone is not enough: std::set has it but no mapped_type, so it falls to Sequence.
template <class T>
concept MapLike = Plain<T> && requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
  m.size();
};

// Strings and maps also have value_type, begin and end; excluding them keeps them out of this
// specialization.
template <class T>
concept Sequence = Plain<T> && !StdString<T> && !MapLike<T> && requires(const T& v) {
  typename T::value_type;
  v.begin();
  v.end();
  v.size();
};

template <class T>
concept DurationLike = Plain<T> && requires(const T& d) {
  typename T::rep;
  T::period::num;
  T::period::den;
  d.count();
};

// True when the Formatter sets composite; PointerFormatter prints a non-null top-level pointer to
// such a value as &value.
template <class T>
concept Composite = requires {
  requires Formatter<T>::composite;
};

template <class T>
constexpr std::string_view intTypeName() {
  // int, char32_t and unsigned are tested before size: otherwise char32_t, being unsigned, would
  // be named uint32 and int would be named int32.
  if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, char32_t>) {
    return "int32";  // rune
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint";
  } else if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 1   ? "uint8"
           : sizeof(T) == 2 ? "uint16"
           : sizeof(T) == 4 ? "uint32"
                            : "uint64";
  }
}

template <class T>
constexpr void checkPrintable() {
  static_assert(!CharType<T>,
                "gofmt: char is neither a Go number nor a string; pass "
                "std::string_view(&c, 1) for the text or int(c) for the code");
  static_assert(Printable<T>,
                "gofmt: this type has no gofmt::Formatter; specialize one (see gofmt.hpp)");
}

// A static AppendTypeName function wins over a typeName constant; a Formatter with neither fails
// to compile.
template <class T>
void appendTypeName(std::string& out) {
  using F = Formatter<T>;
  if constexpr (requires { F::AppendTypeName(out); }) {
    F::AppendTypeName(out);
  } else if constexpr (requires { std::string_view(F::typeName); }) {
    out.append(std::string_view(F::typeName));
  } else {
    static_assert(alwaysFalse<T>, "gofmt::Formatter<T> needs typeName or AppendTypeName");
  }
}

template <class T>
void appendDynamicTypeName(std::string& out, const T& v) {
  // Errors and optionals name their runtime type, so an empty optional names <nil>; other types
  // fall back to the static name.
  if constexpr (requires { Formatter<T>::AppendDynamicTypeName(out, v); }) {
    Formatter<T>::AppendDynamicTypeName(out, v);
  } else {
    appendTypeName<T>(out);
  }
}

template <class T>
void formatThunk(State& st, const void* p) {
  Formatter<T>::Format(st, *static_cast<const T*>(p));
}

template <class T>
void typeNameThunk(std::string& out, const void* p) {
  appendDynamicTypeName<T>(out, *static_cast<const T*>(p));
}

template <class T>
bool isNilThunk(const void* p) {
  return Formatter<T>::IsNil(*static_cast<const T*>(p));
}

template <class T>
bool isStringThunk(const void* p) {
  // With no IsString hook, the thunk is installed only for stringKind formatters, and it answers
  // true.
  if constexpr (requires(const T& v) { Formatter<T>::IsString(v); }) {
    return Formatter<T>::IsString(*static_cast<const T*>(p));
  } else {
    return true;
  }
}

template <class T>
const void* addressThunk(const void* p) {
  return Formatter<T>::Address(*static_cast<const T*>(p));
}

template <class T>
constexpr TypeOps makeTypeOps() {
  using F = Formatter<T>;
  // Optional hooks stay null unless the Formatter declares them: std::string gets isString through
  // stringKind, std::optional through IsString, and nullptr_t and error pointers get isNil.
  TypeOps ops{&formatThunk<T>, &typeNameThunk<T>, nullptr, nullptr, nullptr, false};
  if constexpr (requires(const T& v) {
                  { F::IsNil(v) } -> std::convertible_to<bool>;
                }) {
    ops.isNil = &isNilThunk<T>;
  }
  if constexpr (requires(const T& v) { F::IsString(v); }) {
    ops.isString = &isStringThunk<T>;
  } else if constexpr (requires { requires F::stringKind; }) {
    ops.isString = &isStringThunk<T>;
  }
  if constexpr (requires(const T& v) { F::Address(v); }) ops.address = &addressThunk<T>;
  if constexpr (requires { requires F::isError; }) ops.isError = true;
  return ops;
}

template <class T>
inline constexpr TypeOps typeOps = makeTypeOps<T>();

template <class T>
Arg makeArg(const T& v) {
  checkPrintable<T>();
  // The Arg points at v, not a copy, so v must outlive every use of the Arg.
  return Arg{static_cast<const void*>(std::addressof(v)), &typeOps<T>};
}

template <class T>
bool isStringValue(const T& v) {
  return typeOps<T>.isString != nullptr && typeOps<T>.isString(&v);
}

inline bool stringVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

// A guess of the printed size, so that Sprintf allocates once.
template <class T>
std::size_t sizeHint(const T& v) {
  // A char array counts N, its terminator included; other types guess 16 bytes.
  if constexpr (StdString<T>) {
    return v.size();
  } else if constexpr (std::is_array_v<T>) {
    return sizeof(T);
  } else {
    return 16;
  }
}

template <class T>
void formatRecord(State& st, const T& v) {
  st.Write('{');
  bool first = true;
  // Fields print in ForEachField order, separated by spaces; under PlusV each is prefixed by its
  // name and a colon, as in {1 x} versus {A:1 B:x}.
  record::ForEachField<T>([&](const auto& fld) {
    if (!first) st.Write(' ');
    first = false;
    if (st.PlusV()) {
      st.Write(fld.name);
      st.Write(':');
    }
    st.Value(v.*(fld.member));
  });
  st.Write('}');
}

// Raw, shared and unique pointers reduce to one const pointee pointer, with cv stripped from the
// pointee type.
template <class P>
struct PointerTraits;
template <class T>
struct PointerTraits<T*> {
  using Pointee = std::remove_cv_t<T>;
  static const Pointee* Get(T* p) { return p; }
};
template <class T>
struct PointerTraits<std::shared_ptr<T>> {
  using Pointee = std::remove_cv_t<T>;
  static const Pointee* Get(const std::shared_ptr<T>& p) { return p.get(); }
};
template <class T, class D>
struct PointerTraits<std::unique_ptr<T, D>> {
  using Pointee = std::remove_cv_t<T>;
  static const Pointee* Get(const std::unique_ptr<T, D>& p) { return p.get(); }
};

// Go pointers; pointers to error objects are the error interface.
template <class P>
struct PointerFormatter {
  using E = typename PointerTraits<P>::Pointee;
  static constexpr bool isError = ErrorObject<E>;

  static const E* Get(const P& p) { return PointerTraits<P>::Get(p); }

  // An error pointee names "error" and a printable one "*T"; any other pointee names
  // unsafe.Pointer.
  static void AppendTypeName(std::string& out) {
    if constexpr (ErrorObject<E>) {
      out.append("error");
    } else if constexpr (Printable<E> && !CharType<E>) {
      out.push_back('*');
      appendTypeName<E>(out);
    } else {
      out.append("unsafe.Pointer");
    }
  }
  static void AppendDynamicTypeName(std::string& out, const P& p) {
    if constexpr (ErrorObject<E>) {
      if (const E* e = Get(p))
        out.append(e->TypeName());
      else
        out.append("<nil>");
    } else {
      AppendTypeName(out);
    }
  }
  // Only error pointers have IsNil, so only they get an isNil entry in typeOps.
  static bool IsNil(const P& p) requires ErrorObject<E> { return Get(p) == nullptr; }
  static const void* Address(const P& p) { return static_cast<const void*>(Get(p)); }

  static void Format(State& st, const P& p) {
    const E* e = Get(p);
    // The order matters. Errors come first. String() prints for string verbs unless an error form
    // is being written, and a null stringer pointer prints <nil>. A non-null top-level pointer to
    // a composite prints &value; anything else prints the raw address.
    if constexpr (ErrorObject<E>) {
      formatError(st, e);
    } else {
      if constexpr (Stringer<E>) {
        if (stringVerb(st.Verb()) && !st.Erroring()) {
          if (e == nullptr)
            st.Write("<nil>");
          else
            st.String(e->String());
          return;
        }
      }
      if constexpr (Printable<E> && Composite<E>) {
        if (e != nullptr && st.TopLevel()) {
          st.Write('&');
          st.Value(*e);
          return;
        }
      }
      st.Pointer(e);
    }
  }
};

// Map keys that print sorted: numbers (NaN first), strings and anything with operator<, the
// kinds whose order Go's fmt prints maps in.
template <class K>
concept GoOrdered = std::is_arithmetic_v<K> || StdString<K> || requires(const K& a, const K& b) {
  { a < b } -> std::convertible_to<bool>;
};

template <class K>
bool goLess(const K& a, const K& b) {
  if constexpr (std::is_floating_point_v<K>) {
    // a != a holds only for NaN, so a NaN key sorts before every number and two NaNs compare
    // equal.
    return a < b || (a != a && b == b);  // NaN first
  } else {
    return a < b;
  }
}

// Compares two erased map entries by key, for sortByKey.
template <class V>
bool entryLess(const void* a, const void* b) {
  return goLess(static_cast<const V*>(a)->first, static_cast<const V*>(b)->first);
}

template <class T>
concept HasKeyCompare = requires {
  typename T::key_compare;
};

// A map ordered by std::less already iterates in ascending key order, so Format skips the sort for
// it.
template <class T>
concept OrderedByKey = HasKeyCompare<T> &&
    (std::is_same_v<typename T::key_compare, std::less<typename T::key_type>> ||
     std::is_same_v<typename T::key_compare, std::less<>>);

template <class D>
std::int64_t nanoseconds(const D& d) {
  using PerNano = std::ratio_divide<typename D::period, std::nano>;
  if constexpr (std::is_floating_point_v<typename D::rep>) {
    return static_cast<std::int64_t>(static_cast<double>(d.count()) * PerNano::num / PerNano::den);
  } else if constexpr (PerNano::den == 1) {
    return static_cast<std::int64_t>(d.count()) * PerNano::num;
  } else {
    return static_cast<std::int64_t>(d.count()) * PerNano::num / PerNano::den;
  }
}

}  // namespace detail

// Builtin formatters.

template <>
struct Formatter<bool> {
  static constexpr std::string_view typeName = "bool";
  static void Format(State& st, bool v) { st.Bool(v); }
};

template <class T>
requires detail::Integer<T>
struct Formatter<T> {
  static constexpr std::string_view typeName = detail::intTypeName<T>();
  static void Format(State& st, T v) {
    if constexpr (std::is_signed_v<T>)
      st.Int(v);
    else
      st.Uint(v);
  }
};

// Enums print their underlying number and take its Go type name.
template <class T>
requires std::is_enum_v<T>
struct Formatter<T> {
  using U = std::underlying_type_t<T>;
  static constexpr std::string_view typeName = detail::intTypeName<U>();
  static void Format(State& st, T v) {
    if constexpr (std::is_signed_v<U>)
      st.Int(static_cast<std::int64_t>(v));
    else
      st.Uint(static_cast<std::uint64_t>(v));
  }
};

template <class T>
requires std::floating_point<T>
struct Formatter<T> {
  static constexpr std::string_view typeName = sizeof(T) == 4 ? "float32" : "float64";
  // float32 passes bits 32, so the shortest digits are the float's, not those of the widened
  // double.
  static void Format(State& st, T v) { st.Float(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64); }
};

template <>
struct Formatter<std::string> {
  static constexpr std::string_view typeName = "string";
  static constexpr bool stringKind = true;
  static void Format(State& st, const std::string& v) { st.String(v); }
};

template <>
struct Formatter<std::string_view> {
  static constexpr std::string_view typeName = "string";
  static constexpr bool stringKind = true;
  static void Format(State& st, std::string_view v) { st.String(v); }
};

template <>
struct Formatter<const char*> {
  static constexpr std::string_view typeName = "string";
  static constexpr bool stringKind = true;
  // A null C string prints <nil> instead of being read.
  static void Format(State& st, const char* v) { st.String(v != nullptr ? v : "<nil>"); }
};

template <>
struct Formatter<char*> : Formatter<const char*> {};

template <std::size_t N>
struct Formatter<char[N]> {
  static constexpr std::string_view typeName = "string";
  static constexpr bool stringKind = true;
  static void Format(State& st, const char (&v)[N]) {
    // Stops at the first NUL or at N, so an array with no terminator still prints within its
    // bounds.
    std::size_t n = 0;
    while (n < N && v[n] != '\0') ++n;
    st.String(std::string_view(v, n));
  }
};

template <>
struct Formatter<std::nullptr_t> {
  static constexpr std::string_view typeName = "<nil>";
  static bool IsNil(std::nullptr_t) { return true; }
  static void Format(State& st, std::nullptr_t) { st.Write("<nil>"); }
};

// An error object held by value.
template <class T>
requires detail::ErrorObject<T>
struct Formatter<T> {
  static constexpr std::string_view typeName = "error";
  static constexpr bool isError = true;
  static void AppendDynamicTypeName(std::string& out, const T& v) { out.append(v.TypeName()); }
  // Passes the value's address into the same formatError path a pointer to an error takes.
  static void Format(State& st, const T& v) { detail::formatError(st, &v); }
};

template <class T>
requires detail::Stringer<T>
struct Formatter<T> {
  // Composite only for records, so only a pointer to a record stringer prints as &{...}.
  static constexpr bool composite = record::Record<T>;
  static void AppendTypeName(std::string& out) {
    if constexpr (record::Record<T>)
      out.append(std::string_view(T::recordName));
    else if constexpr (requires { std::string_view(T::goTypeName); })
      out.append(T::goTypeName);
    else
      out.append("fmt.Stringer");
  }
  static void Format(State& st, const T& v) {
    // Go prints a record's own fields inside a %!verb(...) form, not its String().
    if (detail::stringVerb(st.Verb()) && !(record::Record<T> && st.Erroring())) {
      st.String(v.String());
      return;
    }
    if constexpr (record::Record<T>)
      detail::formatRecord(st, v);
    else
      st.BadVerb();
  }
};

template <class T>
requires detail::PlainRecord<T>
struct Formatter<T> {
  static constexpr std::string_view typeName = T::recordName;
  static constexpr bool composite = true;
  static void Format(State& st, const T& v) { detail::formatRecord(st, v); }
};

template <class T>
requires(!std::is_function_v<T>) struct Formatter<T*> : detail::PointerFormatter<T*> {
};

template <class T>
struct Formatter<std::shared_ptr<T>> : detail::PointerFormatter<std::shared_ptr<T>> {};

template <class T, class D>
struct Formatter<std::unique_ptr<T, D>> : detail::PointerFormatter<std::unique_ptr<T, D>> {};

template <class T>
requires detail::Sequence<T>
struct Formatter<T> {
  using E = std::remove_cv_t<typename T::value_type>;
  static constexpr bool composite = true;

  static void AppendTypeName(std::string& out) {
    // Types with a tuple_size are fixed-size: std::array<int, 3> names "[3]int", while
    // std::vector<int> names "[]int".
    if constexpr (requires { std::tuple_size<T>::value; }) {
      out.push_back('[');
      out.append(std::to_string(std::tuple_size<T>::value));
      out.push_back(']');
    } else {
      out.append("[]");
    }
    detail::appendTypeName<E>(out);
  }
  static const void* Address(const T& v) {
    // The address is the element storage where data() or Vec().data() exists, else the container
    // object itself.
    if constexpr (requires { v.data(); })
      return static_cast<const void*>(v.data());
    else if constexpr (requires { v.Vec().data(); })
      return static_cast<const void*>(v.Vec().data());
    else
      return static_cast<const void*>(&v);
  }
  static void Format(State& st, const T& v) {
    detail::checkPrintable<E>();
    // Like Go's []byte, a sequence of unsigned char prints as a string under s, q, x and X.
    if constexpr (std::is_same_v<E, unsigned char>) {
      char32_t verb = st.Verb();
      if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        std::string bytes(v.begin(), v.end());
        st.String(bytes);
        return;
      }
    }
    st.Write('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) st.Write(' ');
      first = false;
      // The cast gives each element exactly type E, so E's formatter prints it.
      st.Value(static_cast<const E&>(e));
    }
    st.Write(']');
  }
};

template <class T>
requires detail::MapLike<T>
struct Formatter<T> {
  using K = std::remove_cv_t<typename T::key_type>;
  using V = typename T::mapped_type;
  using Entry = typename T::value_type;
  static constexpr bool composite = true;

  static void AppendTypeName(std::string& out) {
    out.append("map[");
    detail::appendTypeName<K>(out);
    out.push_back(']');
    detail::appendTypeName<V>(out);
  }
  static const void* Address(const T& m) { return static_cast<const void*>(&m); }
  static void Format(State& st, const T& m) {
    st.Write("map[");
    // Maps already ordered by std::less, or with keys that have no Go order, print in iteration
    // order. Others are sorted through pointers to their entries, which hold only while the map is
    // unchanged during Format.
    if constexpr (detail::OrderedByKey<T> || !detail::GoOrdered<K>) {
      bool first = true;
      for (const Entry& kv : m) {
        if (!first) st.Write(' ');
        first = false;
        entry(st, kv);
      }
    } else {
      std::vector<const void*> items;
      items.reserve(m.size());
      for (const Entry& kv : m) items.push_back(&kv);
      detail::sortByKey(items.data(), items.size(), &detail::entryLess<Entry>);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) st.Write(' ');
        entry(st, *static_cast<const Entry*>(items[i]));
      }
    }
    st.Write(']');
  }

 private:
  static void entry(State& st, const Entry& kv) {
    st.Value(static_cast<const K&>(kv.first));
    st.Write(':');
    st.Value(kv.second);
  }
};

template <class T>
struct Formatter<std::optional<T>> {
  static void AppendTypeName(std::string& out) { detail::appendTypeName<T>(out); }
  static void AppendDynamicTypeName(std::string& out, const std::optional<T>& v) {
    if (v)
      detail::appendDynamicTypeName<T>(out, *v);
    else
      out.append("<nil>");
  }
  // An empty optional is nil; IsString is true only when a value is present and is itself a
  // string.
  static bool IsNil(const std::optional<T>& v) { return !v.has_value(); }
  static bool IsString(const std::optional<T>& v) { return v && detail::isStringValue<T>(*v); }
  static void Format(State& st, const std::optional<T>& v) {
    // Inline prints the held value without adding a nesting level, so an optional prints like its
    // value.
    if (v)
      st.Inline(*v);
    else
      st.Write("<nil>");
  }
};

template <class T>
requires detail::DurationLike<T>
struct Formatter<T> {
  static constexpr std::string_view typeName = "time.Duration";
  // Any chrono duration is first converted to whole nanoseconds.
  static void Format(State& st, const T& d) { detail::formatDuration(st, detail::nanoseconds(d)); }
};

template <class T>
void State::Value(const T& v) {
  using U = std::remove_cvref_t<T>;
  detail::checkPrintable<U>();
  // cur_ and curOps_ are saved and restored around the nested Format, so after it returns the
  // enclosing value's object and ops are current again; depth_ counts nesting for the same span.
  const void* obj = cur_;
  const detail::TypeOps* ops = curOps_;
  cur_ = static_cast<const void*>(std::addressof(v));
  curOps_ = &detail::typeOps<U>;
  ++depth_;
  Formatter<U>::Format(*this, v);
  --depth_;
  cur_ = obj;
  curOps_ = ops;
}

template <class T>
void State::Inline(const T& v) {
  using U = std::remove_cvref_t<T>;
  detail::checkPrintable<U>();
  // Same as Value, but depth_ is left alone, so the value counts at its wrapper's level.
  const void* obj = cur_;
  const detail::TypeOps* ops = curOps_;
  cur_ = static_cast<const void*>(std::addressof(v));
  curOps_ = &detail::typeOps<U>;
  Formatter<U>::Format(*this, v);
  cur_ = obj;
  curOps_ = ops;
}

}  // namespace gofmt
