/*
 * Turns a registry's counters, gauges, histograms, value functions and collectors into the
 * Prometheus text format. Counting code touches only the relaxed atomics inside Counter, Gauge and
 * Histogram; the registry's mutex guards the family map, the collectors and the strays, and is
 * taken only when a metric is asked for and during Expose. Registry::child checks the names and
 * finds or makes the Child for a label set, and the New* and *Func methods then fill that child
 * with one kind of value. A refused request gets a stray object that counts but is never written.
 * Expose walks the families in name order through a Writer, then runs the collectors in key order.
 */
#include "platform/metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/lifetime/immortal.hpp"

namespace metrics {
namespace {

// Indexed by Registry::Type's underlying value, so this order must stay Counter, Gauge, Histogram.
constexpr std::string_view typeName(int t) {
  constexpr std::string_view kNames[] = {"counter", "gauge", "histogram"};
  return kNames[t];
}

// Non-finite values get the exposition's spellings; finite ones take to_chars' shortest round-trip
// form.
void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    // If to_chars fails, nothing is appended.
    out.append(buf, ec == std::errc() ? end : buf);
  }
}

void appendNumber(std::string& out, std::uint64_t v) {
  // 24 bytes holds the 20 digits of the largest uint64.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Label values escape backslash, double quote and line feed; HELP texts the first and last.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void complain(std::string_view name, std::string_view why) {
  std::fprintf(stderr, "metrics: %.*s %.*s: not exposed\n", static_cast<int>(name.size()),
               name.data(), static_cast<int>(why.size()), why.data());
}

}  // namespace

// The first character must be a letter, an underscore or (for metric names only) a colon; digits
// count only after it. "2xx" fails, "http_2xx" passes, and "a:b" passes as a metric name but fails
// as a label name.
bool ValidName(std::string_view name, bool label) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c == ':' && !label);
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// ---- Histogram ----------------------------------------------------------------------------

Histogram::Histogram(std::span<const double> upperBounds)
    : bounds_(upperBounds.begin(), upperBounds.end()),
      counts_(new std::atomic<std::uint64_t>[upperBounds.size() + 1]) {
  // Sorting and dropping repeats keeps lower_bound in Observe correct for unordered input: {0.5,
  // 0.1, 0.5} becomes {0.1, 0.5}. counts_ was sized from the original span, so the slots past
  // bounds_.size() are never used.
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  // Bounds are turned into integer nanoseconds once, so Observe compares integers: 0.0025 s
  // becomes 2500000.
  for (double b : bounds_) boundsNs_.push_back(std::llround(b * 1e9));
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(std::chrono::nanoseconds d) noexcept {
  // A negative duration counts as zero, so it lands in the first bucket and never lowers the sum.
  const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
  // A bucket holds the values up to and including its bound.
  const auto at = std::lower_bound(boundsNs_.begin(), boundsNs_.end(), ns) - boundsNs_.begin();
  // A value above every bound gives at == boundsNs_.size(), the +Inf slot. With kRequestBuckets, 3
  // ms finds 5 ms at index 2.
  counts_[at].fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s{.bounds = bounds_, .cumulative = {}, .sum = 0};
  std::uint64_t total = 0;
  // A running total makes the buckets cumulative; its last value is the count. Buckets are loaded
  // one by one, so an observation landing mid-read may show only in later buckets, but the series
  // never decreases.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// ---- Writer -------------------------------------------------------------------------------

void Writer::Family(std::string_view name, std::string_view help, std::string_view type) {
  // Only the help text is escaped; name and type go out as given.
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// Nothing is written when there are no labels; the extra pair (used for le) follows the caller's
// labels.
void Writer::labels(const Labels& labels, std::string_view extraName, std::string_view extraValue) {
  if (labels.empty() && extraName.empty()) return;
  out_ += '{';
  bool first = true;
  auto one = [&](std::string_view n, std::string_view v) {
    if (!first) out_ += ',';
    first = false;
    out_ += n;
    out_ += "=\"";
    appendEscaped(out_, v, true);
    out_ += '"';
  };
  for (const auto& [n, v] : labels) one(n, v);
  if (!extraName.empty()) one(extraName, extraValue);
  out_ += '}';
}

void Writer::Sample(std::string_view name, const Labels& l, double value) {
  out_ += name;
  labels(l);
  out_ += ' ';
  appendNumber(out_, value);
  out_ += '\n';
}

void Writer::Sample(std::string_view name, const Labels& l, std::uint64_t value) {
  out_ += name;
  labels(l);
  out_ += ' ';
  appendNumber(out_, value);
  out_ += '\n';
}

void Writer::HistogramSamples(std::string_view name, const Labels& l,
                              const Histogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  std::string le;
  for (std::size_t i = 0; i < h.cumulative.size(); ++i) {
    le.clear();
    // Each bound is written as a number; the slot after the last bound is +Inf.
    if (i < h.bounds.size()) {
      appendNumber(le, h.bounds[i]);
    } else {
      le = "+Inf";
    }
    out_ += bucket;
    labels(l, "le", le);
    out_ += ' ';
    appendNumber(out_, h.cumulative[i]);
    out_ += '\n';
  }
  Sample(std::string(name) + "_sum", l, h.sum);
  // The count repeats the +Inf bucket; an empty snapshot gives 0.
  Sample(std::string(name) + "_count", l, h.cumulative.empty() ? 0 : h.cumulative.back());
}

// ---- Registry -----------------------------------------------------------------------------

template <class T>
T& Registry::stray() {
  // The child is owned by strays_, so the returned reference lasts as long as the registry.
  // Callers hold mu_.
  auto c = std::make_unique<Child>();
  T* made = nullptr;
  if constexpr (std::is_same_v<T, Counter>) {
    made = (c->counter = std::make_unique<Counter>()).get();
  } else {
    made = (c->gauge = std::make_unique<Gauge>()).get();
  }
  strays_.push_back(std::move(c));
  return *made;
}

Registry::Child* Registry::child(std::string_view name, std::string_view help, Type type,
                                 Labels& labels) {
  if (!ValidName(name)) {
    complain(name, "is no metric name");
    return nullptr;
  }
  for (const auto& [n, v] : labels) {
    // le is refused because HistogramSamples adds it to bucket labels.
    if (!ValidName(n, true) || n.starts_with("__") || n == "le") {
      complain(name, "has a label name that cannot be used: " + n);
      return nullptr;
    }
  }
  auto it = families_.find(name);
  if (it == families_.end()) {
    it = families_.emplace(std::string(name), Family{std::string(help), type, {}}).first;
  } else if (it->second.type != type || it->second.help != help) {
    complain(name, "was asked for again with another type or help text");
    return nullptr;
  }
  for (const auto& c : it->second.children) {
    // Labels compare in order, so {a,b} and {b,a} are different children. labels is moved only
    // into a new child.
    if (c->labels == labels) return c.get();
  }
  auto c = std::make_unique<Child>();
  c->labels = std::move(labels);
  return it->second.children.emplace_back(std::move(c)).get();
}

Counter& Registry::NewCounter(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mu_);
  Child* c = child(name, help, Type::Counter, labels);
  // A child already holding a function cannot also hold a counter, so the caller gets a stray.
  if (c == nullptr || c->func) return stray<Counter>();
  if (!c->counter) c->counter = std::make_unique<Counter>();
  return *c->counter;
}

Gauge& Registry::NewGauge(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mu_);
  Child* c = child(name, help, Type::Gauge, labels);
  if (c == nullptr || c->func) return stray<Gauge>();
  if (!c->gauge) c->gauge = std::make_unique<Gauge>();
  return *c->gauge;
}

Histogram& Registry::NewHistogram(std::string_view name, std::string_view help,
                                  std::span<const double> upperBounds, Labels labels) {
  std::lock_guard lock(mu_);
  Child* c = child(name, help, Type::Histogram, labels);
  // Built here because stray() makes only counters and gauges.
  if (c == nullptr) {
    auto s = std::make_unique<Child>();
    s->histogram = std::make_unique<Histogram>(upperBounds);
    return *strays_.emplace_back(std::move(s))->histogram;
  }
  if (!c->histogram) {
    // The find cannot fail, since child() just returned a child of name. When c is itself the
    // first child, its histogram is still null and upperBounds apply.
    const Child& first = *families_.find(name)->second.children.front();
    c->histogram = std::make_unique<Histogram>(
        first.histogram ? std::span<const double>(first.histogram->Bounds()) : upperBounds);
  }
  return *c->histogram;
}

void Registry::GaugeFunc(std::string_view name, std::string_view help, Labels labels,
                         std::function<double()> value) {
  std::lock_guard lock(mu_);
  Child* c = child(name, help, Type::Gauge, labels);
  // Ignored when the child already holds a Gauge object; otherwise a repeated call replaces the
  // function.
  if (c != nullptr && !c->gauge) c->func = std::move(value);
}

void Registry::CounterFunc(std::string_view name, std::string_view help, Labels labels,
                           std::function<double()> value) {
  std::lock_guard lock(mu_);
  Child* c = child(name, help, Type::Counter, labels);
  if (c != nullptr && !c->counter) c->func = std::move(value);
}

void Registry::SetCollector(std::string key, Collector collector) {
  std::lock_guard lock(mu_);
  collectors_[std::move(key)] = std::move(collector);
}

std::string Registry::Expose() const {
  Writer w;
  // The lock stays held while value functions and collectors run, so they must not call back into
  // the registry, which would deadlock on this mutex.
  std::lock_guard lock(mu_);
  for (const auto& [name, f] : families_) {
    w.Family(name, f.help, typeName(static_cast<int>(f.type)));
    for (const auto& c : f.children) {
      // A child that holds no value writes no sample.
      if (c->histogram) {
        w.HistogramSamples(name, c->labels, c->histogram->Read());
      } else if (c->counter) {
        w.Sample(name, c->labels, c->counter->Value());
      } else if (c->gauge) {
        w.Sample(name, c->labels, static_cast<double>(c->gauge->Value()));
      } else if (c->func) {
        w.Sample(name, c->labels, c->func());
      }
    }
  }
  // ObserveRequests and AddProcessCollector register their collectors here.
  for (const auto& [key, collect] : collectors_) collect(w);
  return w.Take();
}

Registry& Default() {
  static lifetime::Immortal<Registry> r;  // counted into by threads that outlive main
  return *r;
}

}  // namespace metrics
