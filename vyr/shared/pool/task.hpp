#pragma once
// What the worker pool runs: anything with the one operation Execute.

#include <any>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/gofmt/gofmt.hpp"

namespace pool {

class Task {
 public:
  virtual ~Task() = default;

  // Runs the task. The pool passes an empty list.
  virtual void Execute(const std::vector<std::any>& args) = 0;

  // The task's value as the pool's log lines print it (%v, and %+v with field names). A task
  // declared as a record (platform/record) prints its fields with
  //   void Format(gofmt::State& st) const override { st.Inline(*this); }
  // Without an override it prints as a struct without fields: {}.
  virtual void Format(gofmt::State& st) const { st.Write("{}"); }
};

// Tasks travel by reference; the pool never copies one.
using TaskRef = std::shared_ptr<Task>;

}  // namespace pool

// A Task prints as its value ({7}, {ID:7} with %+v); a TaskRef at the top level of a log
// argument prints as a pointer to it (&{7}), nested as its address.
template <>
struct gofmt::Formatter<pool::Task> {
  static constexpr std::string_view typeName = "task.Task";
  static constexpr bool composite = true;
  static void Format(gofmt::State& st, const pool::Task& t) { t.Format(st); }
};
