#pragma once
// A strict reader of the Prometheus text format (0.0.4) for tests: every line must be a HELP,
// a TYPE or a sample of a family announced before it, label values are unescaped, and each
// histogram's buckets must be cumulative and end in +Inf equal to its _count. A scrape that
// breaks any of that is an error naming the line.

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct Scrape {
  // Samples by their name and labels written as `name{a="x",b="y"}` (labels sorted by name,
  // values unescaped, no braces when there are none).
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;  // family name -> counter, gauge, histogram, ...
  std::map<std::string, std::string> helps;
  std::string error;  // empty when the text parsed

  // The sample's value, or nullopt when it is absent.
  std::optional<double> Get(const std::string& key) const {
    auto it = samples.find(key);
    return it == samples.end() ? std::nullopt : std::optional<double>(it->second);
  }
  // The value, 0 when absent (a counter not yet incremented).
  double Count(const std::string& key) const { return Get(key).value_or(0); }
};

namespace prometheus_detail {

inline bool isNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

inline std::optional<double> number(std::string_view s) {
  if (s == "+Inf") return HUGE_VAL;
  if (s == "-Inf") return -HUGE_VAL;
  if (s == "NaN") return NAN;
  if (s.empty()) return std::nullopt;
  const std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// The family a sample name belongs to, given the families announced.
inline std::string familyOf(const std::string& name,
                            const std::map<std::string, std::string>& types) {
  if (types.contains(name)) return name;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.ends_with(suffix)) {
      const std::string base = name.substr(0, name.size() - suffix.size());
      auto it = types.find(base);
      if (it != types.end() && (it->second == "histogram" || it->second == "summary")) return base;
    }
  }
  return "";
}

}  // namespace prometheus_detail

inline Scrape ParseScrape(std::string_view text) {
  using namespace prometheus_detail;
  Scrape s;
  // Histogram series: base name + labels without le -> (le, cumulative count) in order.
  std::map<std::string, std::vector<std::pair<double, double>>> buckets;
  int lineNo = 0;
  auto fail = [&](const std::string& why, std::string_view line) {
    if (s.error.empty())
      s.error = "line " + std::to_string(lineNo) + ": " + why + ": " + std::string(line);
  };
  if (!text.empty() && !text.ends_with('\n')) s.error = "the text does not end in a line feed";
  while (!text.empty() && s.error.empty()) {
    ++lineNo;
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const std::string_view rest = line.substr(7);
      const std::size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) {
        fail("no text after the name", line);
        break;
      }
      const std::string name(rest.substr(0, sp));
      const std::string value(rest.substr(sp + 1));
      if (line[2] == 'T') {
        if (s.types.contains(name)) fail("TYPE given twice", line);
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                     "untyped"};
        if (!kTypes.contains(value)) fail("unknown type", line);
        s.types[name] = value;
      } else {
        if (s.helps.contains(name)) fail("HELP given twice", line);
        s.helps[name] = value;
      }
      continue;
    }
    if (line.starts_with('#')) continue;

    std::size_t i = 0;
    while (i < line.size() && isNameChar(line[i], i == 0)) ++i;
    const std::string name(line.substr(0, i));
    if (name.empty()) {
      fail("no metric name", line);
      break;
    }
    std::map<std::string, std::string> labels;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const std::size_t start = i;
        while (i < line.size() && isNameChar(line[i], i == start) && line[i] != ':') ++i;
        const std::string label(line.substr(start, i - start));
        if (label.empty() || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
          fail("malformed label", line);
          break;
        }
        i += 2;
        std::string value;
        for (; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\') {
            if (++i >= line.size()) break;
            const char e = line[i];
            if (e == 'n') {
              value += '\n';
            } else if (e == '\\' || e == '"') {
              value += e;
            } else {
              fail("unknown escape in a label value", line);
            }
          } else {
            value += line[i];
          }
        }
        if (i >= line.size()) {
          fail("unterminated label value", line);
          break;
        }
        ++i;  // the closing quote
        if (labels.contains(label)) fail("label given twice", line);
        labels[label] = value;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) {
        fail("unterminated label set", line);
        break;
      }
      ++i;  // '}'
    }
    if (i >= line.size() || line[i] != ' ') {
      fail("no value", line);
      break;
    }
    std::string_view valueText = line.substr(i + 1);
    if (const std::size_t sp = valueText.find(' '); sp != std::string_view::npos) {
      valueText = valueText.substr(0, sp);  // a timestamp may follow
    }
    const std::optional<double> value = number(valueText);
    if (!value) {
      fail("the value is no number", line);
      break;
    }
    const std::string family = familyOf(name, s.types);
    if (family.empty()) {
      fail("a sample of no family announced before it", line);
      break;
    }
    std::string key = name;
    std::string seriesLabels;
    if (!labels.empty()) {
      key += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        key += (first ? "" : ",") + k + "=\"" + v + "\"";
        if (k != "le") seriesLabels += k + "=\"" + v + "\",";
        first = false;
      }
      key += '}';
    }
    if (s.samples.contains(key)) fail("sample given twice", line);
    s.samples[key] = *value;
    if (s.types[family] == "histogram" && name.ends_with("_bucket")) {
      const auto le = labels.find("le");
      const std::optional<double> bound = le == labels.end() ? std::nullopt : number(le->second);
      if (!bound) {
        fail("a bucket without a number in le", line);
        break;
      }
      buckets[family + "{" + seriesLabels + "}"].emplace_back(*bound, *value);
    }
  }
  for (const auto& [series, list] : buckets) {
    if (!s.error.empty()) break;
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (!(list[i].first > list[i - 1].first) || list[i].second < list[i - 1].second) {
        s.error = series + ": buckets not in ascending order or not cumulative";
      }
    }
    if (list.empty() || !std::isinf(list.back().first)) {
      s.error = series + ": no +Inf bucket";
      continue;
    }
    // The _count of the same series equals the +Inf bucket.
    const std::string base = series.substr(0, series.find('{'));
    std::string labels = series.substr(series.find('{') + 1);
    labels.pop_back();                       // '}'
    if (!labels.empty()) labels.pop_back();  // the trailing ','
    const std::string countKey = base + "_count" + (labels.empty() ? "" : "{" + labels + "}");
    const std::optional<double> count = s.Get(countKey);
    if (!count || *count != list.back().second)
      s.error = series + ": _count is not the +Inf bucket";
    if (!s.Get(base + "_sum" + (labels.empty() ? "" : "{" + labels + "}"))) {
      s.error = series + ": no _sum";
    }
  }
  return s;
}

}  // namespace testsupport
