#pragma once
// Process metrics in the Prometheus text format (version 0.0.4).
//
// Counting costs no lock: a Counter, Gauge or Histogram is a set of relaxed atomics that the
// code counting holds by reference, got once (at start-up or in a function-local static) from
// the registry. All the scrape-time work (walking the registry, reading pools and /proc,
// formatting) happens on the thread that serves the scrape.
//
//   metrics::Counter& pushed = metrics::Default().NewCounter(
//       "app_config_pushes_total", "Configuration pushes.", {{"outcome", "ok"}});
//   pushed.Inc();
//
// Names follow Prometheus's conventions: counters end in _total, units are base units in the
// name (_seconds, _bytes). A metric asked for again with the same name and labels is the same
// object, so that set-up code may run twice (tests do). A name or label that the format does
// not allow, or a name asked for with another type or help text, is a fault of the program: it
// is told on standard error once and that metric is counted but never exposed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// Label names and values, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// The content type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  void Inc(std::uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(std::int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(std::int64_t d) noexcept { v_.fetch_add(d, std::memory_order_relaxed); }
  [[nodiscard]] std::int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Durations in buckets with fixed upper bounds (seconds, ascending). Each observation adds to
// one bucket and to the sum; the exposition makes the buckets cumulative and adds +Inf.
class Histogram {
 public:
  explicit Histogram(std::span<const double> upperBounds);

  void Observe(std::chrono::nanoseconds d) noexcept;

  struct Snapshot {
    std::vector<double> bounds;             // seconds, without +Inf
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;                         // seconds
  };
  // The buckets as read now. The count is the +Inf bucket, so a scrape never shows a count
  // that disagrees with its buckets.
  [[nodiscard]] Snapshot Read() const;
  [[nodiscard]] const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::vector<std::int64_t> boundsNs_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1, not cumulative
  std::atomic<std::uint64_t> sumNs_{0};
};

// Buckets for request handling, from under a millisecond to half a minute.
inline constexpr double kRequestBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10,   30};

// Writes families in the text format. A family is announced once (HELP, TYPE), then its
// samples follow.
class Writer {
 public:
  void Family(std::string_view name, std::string_view help, std::string_view type);
  // name is the sample's whole name (with _total, _bucket, ... as the type wants).
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, std::uint64_t value);
  // The _bucket samples (le added to labels), then _sum and _count.
  void HistogramSamples(std::string_view name, const Labels& labels, const Histogram::Snapshot& h);

  [[nodiscard]] const std::string& Text() const { return out_; }
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  void labels(const Labels& labels, std::string_view extraName = {},
              std::string_view extraValue = {});
  std::string out_;
};

// Writes families of its own at each scrape (values read from elsewhere at that time).
using Collector = std::function<void(Writer&)>;

class Registry {
 public:
  Counter& NewCounter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge& NewGauge(std::string_view name, std::string_view help, Labels labels = {});
  // The bounds of a name's first histogram hold for all its label sets.
  Histogram& NewHistogram(std::string_view name, std::string_view help,
                          std::span<const double> upperBounds, Labels labels = {});
  // Values read at scrape time; the same name and labels again replace the function.
  void GaugeFunc(std::string_view name, std::string_view help, Labels labels,
                 std::function<double()> value);
  void CounterFunc(std::string_view name, std::string_view help, Labels labels,
                   std::function<double()> value);
  // The same key again replaces the collector. Collectors write after the registered
  // families, in key order.
  void SetCollector(std::string key, Collector collector);

  // The whole exposition. Safe at any time; takes the registry's lock (never taken by
  // counting).
  [[nodiscard]] std::string Expose() const;

 private:
  enum class Type { Counter, Gauge, Histogram };
  struct Child {
    Labels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::function<double()> func;
  };
  struct Family {
    std::string help;
    Type type;
    std::vector<std::unique_ptr<Child>> children;
  };
  // The child of name with labels, made when new; nullptr when the name cannot be exposed.
  Child* child(std::string_view name, std::string_view help, Type type, Labels& labels);
  template <class T>
  T& stray();

  mutable std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
  std::map<std::string, Collector, std::less<>> collectors_;
  std::vector<std::unique_ptr<Child>> strays_;  // counted, never exposed
};

// The process-wide registry that the daemon's metrics endpoint serves.
Registry& Default();

// Adds the standard process_* families (CPU seconds, resident and virtual memory, threads,
// open and maximum descriptors, start time), read from /proc/self at each scrape.
void AddProcessCollector(Registry& registry);

// Whether name may be a metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or, with colons refused, a
// label name.
[[nodiscard]] bool ValidName(std::string_view name, bool label = false);

}  // namespace metrics
