#pragma once
// The prepared statements of one connection, most recently used first, at most `capacity`
// of them (at least one): the least recently used is closed when a new one does not fit.
// Not thread-safe: a connection serves one caller at a time.

#include <algorithm>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace sql::detail {

template <class Stmt>
class StmtCache {
 public:
  explicit StmtCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // The statement prepared for query, now the most recently used; nullptr if none.
  Stmt* Find(std::string_view query) {
    auto it = index_.find(std::string(query));
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second.get();
  }

  // Keeps st as the statement of query and returns it.
  Stmt* Insert(std::string query, std::unique_ptr<Stmt> st) {
    entries_.emplace_front(std::move(query), std::move(st));
    index_[entries_.front().first] = entries_.begin();
    while (entries_.size() > capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    return entries_.front().second.get();
  }

  void Erase(std::string_view query) {
    if (auto it = index_.find(std::string(query)); it != index_.end()) {
      entries_.erase(it->second);
      index_.erase(it);
    }
  }

  void Clear() {
    index_.clear();
    entries_.clear();
  }

 private:
  using Entry = std::pair<std::string, std::unique_ptr<Stmt>>;
  std::size_t capacity_;
  std::list<Entry> entries_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace sql::detail
