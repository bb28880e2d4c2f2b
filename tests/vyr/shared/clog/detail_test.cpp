#include "vyr/shared/clog/detail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace clog::detail {
namespace {

TEST(AppendQuoted, EscapesLikeGoQuote) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[]{
      {"", R"("")"},
      {"Starting VYR dashboard", R"("Starting VYR dashboard")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"line1\nline2", R"("line1\nline2")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // U+FFFD itself is printable
      {"a\xffz", R"("a\xffz")"},                      // not UTF-8
      {"\xc3", R"("\xc3")"},                          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xee\x80\x80", R"("\ue000")"},                // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag (format)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},        // noncharacter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = "x=";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x=" + std::string(c.want));
  }
}

TEST(FunctionName, StripsGccDecorations) {
  struct Case {
    std::string_view pretty;
    std::string_view want;
  };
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
    EXPECT_EQ(FunctionName(c.pretty), c.want);
  }
}

}  // namespace
}  // namespace clog::detail
