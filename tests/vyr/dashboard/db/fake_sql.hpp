/*
 * Stands in for a SQL server in unit tests: FakeSQL keeps, under one mutex, the canned replies
 * registered with On, the error Ping returns and the log of statements sent. Open wraps a
 * Connector that holds a shared pointer to the FakeSQL into a sql::DB, and each Connect yields a
 * Conn. Exec and Query both pass through record, which logs the statement with a copy of its
 * values and returns the first reply whose prefix matches. Query turns a reply's rows into a Rows
 * cursor, while Exec reports only the reply's error and insert id. A FakeSQL must already be owned
 * by a shared_ptr before Open is called, because Open relies on shared_from_this.
 */
#pragma once
// A SQL driver that records every statement with its values and answers from a table of
// canned replies, so that unit tests see exactly what the store sends without a server.

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sql/driver.hpp"
#include "platform/sql/sql.hpp"

namespace dbtest {

// The answer to one matched statement. The defaults mean success, no rows, and an insert id of 0
// that Exec reports as available.
struct FakeReply {
  errors::error err{};
  std::vector<std::vector<sql::Value>> rows{};  // each row one Value per column
  std::int64_t lastInsertId = 0;
  bool hasLastInsertId = true;
};

struct Sent {
  std::string statement;
  std::vector<sql::Value> args;
  bool operator==(const Sent&) const = default;
  // Lets gtest print a mismatched Sent as the quoted statement followed by the String form of each
  // value, separated by commas.
  friend void PrintTo(const Sent& s, std::ostream* os) {
    *os << '"' << s.statement << "\" with (";
    for (std::size_t i = 0; i < s.args.size(); ++i) *os << (i ? ", " : "") << s.args[i].String();
    *os << ')';
  }
};

class FakeSQL : public std::enable_shared_from_this<FakeSQL> {
 public:
  // Statements that start with prefix get reply (first match wins); others succeed with no
  // rows.
  void On(std::string prefix, FakeReply reply) {
    std::lock_guard lk(mu_);
    replies_.emplace_back(std::move(prefix), std::move(reply));
  }
  void FailPing(errors::error err) {
    std::lock_guard lk(mu_);
    pingErr_ = std::move(err);
  }
  // Returns a copy taken under the lock, so a test can read it while connections are still
  // recording.
  std::vector<Sent> SentStatements() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    for (const Sent& s : SentStatements()) out.push_back(s.statement);
    return out;
  }
  // Every DB opened here shares this fake's replies and log, so statements from several opens land
  // in one list.
  std::shared_ptr<sql::DB> Open() {
    return sql::OpenDB(std::make_shared<Connector>(shared_from_this()));
  }

 private:
  class Rows final : public sql::driver::Rows {
   public:
    explicit Rows(std::vector<std::vector<sql::Value>> rows) : rows_(std::move(rows)) {
      // One column named "c" per value of the first row; with no rows the cursor reports no
      // columns.
      if (!rows_.empty()) columns_.resize(rows_.front().size(), "c");
    }
    const std::vector<std::string>& Columns() const override { return columns_; }
    // Copies rows out in order; after the last one it reports no more rows and no error.
    Next NextRow(std::vector<sql::Value>& row) override {
      if (next_ >= rows_.size()) return {false, nullptr};
      row = rows_[next_++];
      return {true, nullptr};
    }

   private:
    std::vector<std::vector<sql::Value>> rows_;
    std::vector<std::string> columns_;
    std::size_t next_ = 0;
  };

  class Conn final : public sql::driver::Conn {
   public:
    explicit Conn(std::shared_ptr<FakeSQL> fake) : fake_(std::move(fake)) {}
    bool IsValid(std::chrono::steady_clock::duration) override { return true; }
    errors::error Ping() override {
      std::lock_guard lk(fake_->mu_);
      return fake_->pingErr_;
    }
    ExecReply Exec(std::string_view query, std::span<const sql::Value> args) override {
      FakeReply r = fake_->record(query, args);
      // The affected-row count is always 0, and the insert id and its availability come from the
      // reply even when err is set.
      return {{0, r.lastInsertId, r.hasLastInsertId}, r.err};
    }
    QueryReply Query(std::string_view query, std::span<const sql::Value> args) override {
      FakeReply r = fake_->record(query, args);
      // With an error no cursor is returned, so the rows of a reply that also carries err are
      // dropped.
      if (r.err) return {nullptr, r.err};
      return {std::make_unique<Rows>(std::move(r.rows)), nullptr};
    }

   private:
    std::shared_ptr<FakeSQL> fake_;
  };

  class Connector final : public sql::driver::Connector {
   public:
    explicit Connector(std::shared_ptr<FakeSQL> fake) : fake_(std::move(fake)) {}
    ConnectReply Connect() override { return {std::make_unique<Conn>(fake_), nullptr}; }

   private:
    std::shared_ptr<FakeSQL> fake_;
  };

  // Prefixes are tried in registration order, so an earlier, shorter prefix shadows a later,
  // longer one: after On("SELECT", a) and On("SELECT id", b), "SELECT id FROM t" gets a. A
  // statement that matches nothing is still logged and gets a default FakeReply.
  FakeReply record(std::string_view query, std::span<const sql::Value> args) {
    std::lock_guard lk(mu_);
    sent_.push_back({std::string(query), std::vector<sql::Value>(args.begin(), args.end())});
    for (const auto& [prefix, reply] : replies_) {
      if (query.starts_with(prefix)) return reply;
    }
    return {};
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, FakeReply>> replies_;
  std::vector<Sent> sent_;
  errors::error pingErr_;
};

}  // namespace dbtest
