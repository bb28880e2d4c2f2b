/*
 * Checks that functionName cuts a GCC pretty-function string down to the qualified name. It drops
 * the return type, the parameter list, trailing qualifiers and any "[with T = ...]" part, while
 * template parameters in the scope, operator names and lambda scopes stay. A function returning a
 * function pointer is left whole.
 */
#include "vyr/shared/clog/detail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace clog::detail {
namespace {

TEST(FunctionName, StripsGccDecorations) {
  struct Case {
    std::string_view pretty;
    std::string_view want;
  };
  // Lambdas keep their own parameters but lose the enclosing function's: ns::f(const std::map<int,
  // int>&)::<lambda(int)> becomes ns::f::<lambda(int)>.
  const Case cases[]{
      {"void darest::HTTPRest::Do(int)", "darest::HTTPRest::Do"},
      {"int main()", "main"},
      {"ns::Foo::Foo(int)", "ns::Foo::Foo"},
      {"virtual void ns::{anonymous}::T_Test::TestBody()", "ns::{anonymous}::T_Test::TestBody"},
      {"std::map<int, int> ns::f(const std::map<int, int>&) const", "ns::f"},
      {"void ns::Foo::tm(T) [with T = std::__cxx11::basic_string<char>]", "ns::Foo::tm"},
      {"void ns::Box<T>::put(T) [with T = int]", "ns::Box<T>::put"},
      {"ns::Foo::operator bool() const", "ns::Foo::operator bool"},
      {"bool ns::Foo::operator()(int) const", "ns::Foo::operator()"},
      {"bool ns::operator<(const Foo&, const Foo&)", "ns::operator<"},
      {"ns::Foo& ns::Foo::operator<<=(int)", "ns::Foo::operator<<="},
      {"ns::f(const std::map<int, int>&)::<lambda(int)>", "ns::f::<lambda(int)>"},
      {"ns::f()::<lambda()>::<lambda()>", "ns::f::<lambda()>::<lambda()>"},
      {"void (* ns::handler(int))(int)", "void (* ns::handler(int))(int)"},  // left whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pretty);
    EXPECT_EQ(functionName(c.pretty), c.want);
  }
}

}  // namespace
}  // namespace clog::detail
