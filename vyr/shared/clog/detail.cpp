#include "vyr/shared/clog/detail.hpp"

#include <cstdint>

namespace clog::detail {
namespace {

bool isIdentChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "operator" starting a name at i (not part of a longer identifier).
bool operatorAt(std::string_view s, std::size_t i) noexcept {
  constexpr std::string_view kOp = "operator";
  if (s.substr(i, kOp.size()) != kOp) return false;
  if (i > 0 && isIdentChar(s[i - 1])) return false;
  return i + kOp.size() >= s.size() || !isIdentChar(s[i + kOp.size()]);
}

}  // namespace

std::string functionName(std::string_view pretty) {
  if (std::size_t with = pretty.find(" [with "); with != std::string_view::npos) {
    pretty = pretty.substr(0, with);
  }
  std::string name;
  int angle = 0;
  int paren = 0;
  bool sawParams = false;
  for (std::size_t i = 0; i < pretty.size();) {
    const char c = pretty[i];
    if (paren > 0) {  // inside a parameter list: dropped
      paren += c == '(' ? 1 : c == ')' ? -1 : 0;
      ++i;
      continue;
    }
    if (angle == 0 && operatorAt(pretty, i)) {
      // The operator's own symbol may hold '(', '<' or a blank: copy it up to its parameters.
      std::size_t end = i + 8;
      if (pretty.substr(end, 2) == "()") {
        end += 2;
      } else {
        while (end < pretty.size() && pretty[end] != '(') ++end;
      }
      name.append(pretty.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (angle == 0 && c == '(') {
      paren = 1;
      sawParams = true;
      ++i;
      continue;
    } else if (angle == 0 && c == ' ') {
      if (sawParams) break;  // qualifiers such as "const"
      name.clear();          // what came before was the return type
      ++i;
      continue;
    }
    name += c;
    ++i;
  }
  return name.empty() ? std::string(pretty) : name;
}

}  // namespace clog::detail
