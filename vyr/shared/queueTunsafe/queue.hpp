#pragma once
// A singly linked FIFO of values of any type, unbounded. It is meant for one owner (the worker
// pool's manager task): nothing in it is synchronised, hence the TUnsafe in the names.

#include <any>
#include <cstdint>
#include <memory>

namespace queueTunsafe {

class Queue {
 public:
  Queue() = default;
  ~Queue() { Init(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Empties the queue, releasing every value.
  void Init();
  // Appends value at the tail.
  void EnqueueTUnsafe(std::any value);
  // The number of values held.
  std::int64_t Len() const noexcept { return size; }
  // Takes the value at the head; an empty std::any when the queue is empty.
  std::any DequeueTUnsafe();

 private:
  struct element {
    std::any value;
    std::unique_ptr<element> next;
  };

  std::int64_t size = 0;
  std::unique_ptr<element> head;
  element* tail = nullptr;  // the last element of the chain that head owns
};

}  // namespace queueTunsafe
