#pragma once
// Captures the logging facade's lines in a temporary file and reads them back as
// (level, message) pairs, so that tests compare the texts a package writes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vyr/shared/clog/clog.hpp"

namespace testsupport {

struct LogLine {
  std::string level;
  std::string msg;
  bool operator==(const LogLine&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << l.level << ": \"" << l.msg << '"';
  }
};

class LogCapture {
 public:
  // No level source: the facade writes at debug level.
  LogCapture() : file_(std::tmpfile()) {
    clog::ResetForTesting();
    clog::SetOutputForTesting(fileno(file_));
  }
  ~LogCapture() {
    clog::SetOutputForTesting(STDOUT_FILENO);
    clog::ResetForTesting();
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const {
    std::vector<LogLine> lines;
    const std::string all = read();
    for (std::size_t start = 0; start < all.size();) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      lines.push_back(parse(std::string_view(all).substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }

  // The lines whose message starts with prefix, in order.
  std::vector<LogLine> Starting(std::string_view prefix) const {
    std::vector<LogLine> out;
    for (LogLine& l : Lines()) {
      if (l.msg.starts_with(prefix)) out.push_back(std::move(l));
    }
    return out;
  }

  // The lines whose message contains text, in order.
  std::vector<LogLine> Containing(std::string_view text) const {
    std::vector<LogLine> out;
    for (LogLine& l : Lines()) {
      if (l.msg.find(text) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }

  int Count(std::string_view text) const {
    int n = 0;
    for (const LogLine& l : Lines()) n += l.msg.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // Blocks until a message containing text has been written.
  void WaitFor(std::string_view text) const {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Count(text) == 0) {
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "no line with \"" << text << "\"";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::string read() const {
    std::string all;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(fileno(file_), buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return all;
  }

  // level="..." msg="..." [source="..."], values escaped with backslashes.
  static std::string quoted(std::string_view line, std::string_view key) {
    const std::string open = std::string(key) + "=\"";
    const std::size_t at = line.find(open);
    if (at == std::string_view::npos) return {};
    std::string out;
    for (std::size_t i = at + open.size(); i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char c = line[++i];
        out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
      } else {
        out.push_back(line[i]);
      }
    }
    return out;
  }
  static LogLine parse(std::string_view line) {
    return LogLine{quoted(line, "level"), quoted(line, "msg")};
  }

  std::FILE* file_;
};

}  // namespace testsupport
