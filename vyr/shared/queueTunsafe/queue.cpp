#include "vyr/shared/queueTunsafe/queue.hpp"

#include <utility>

namespace queueTunsafe {

void Queue::Init() {
  // One element at a time: letting head's destructor free the chain would recurse once per
  // element, and the queue has no bound.
  while (head) head = std::move(head->next);
  tail = nullptr;
  size = 0;
}

void Queue::EnqueueTUnsafe(std::any value) {
  auto e = std::make_unique<element>();
  e->value = std::move(value);
  element* last = e.get();
  if (tail != nullptr) {
    tail->next = std::move(e);
  } else {
    head = std::move(e);
  }
  tail = last;
  ++size;
}

std::any Queue::DequeueTUnsafe() {
  if (!head) return {};
  std::unique_ptr<element> first = std::move(head);
  head = std::move(first->next);
  if (!head) tail = nullptr;
  --size;
  return std::move(first->value);
}

}  // namespace queueTunsafe
