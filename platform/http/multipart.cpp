// Multipart form bodies, read for their values by the rules of Go's multipart.Reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/form.hpp"
#include "platform/http/mime.hpp"
#include "platform/text/ascii.hpp"

namespace http {
namespace {

bool validHeaderValueByte(unsigned char c) {
  return c >= 0x20 ? c != 0x7f : c == '\t';
}

// A whole multipart body, read part by part. Delimiter lines and the lines before them are
// read through a 4 KiB window, so a longer one fails the form (as with Go's multipart.Reader).
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary)
      : data_(body),
        nl_("\r\n"),
        nlDashBoundary_("\r\n--" + std::string(boundary)),
        dashBoundary_("--" + std::string(boundary)),
        dashBoundaryDash_("--" + std::string(boundary) + "--") {}

  // Moves to the next part; false at the closing delimiter, with err set on a malformed body.
  bool NextPart(errors::error& err) {
    bool expectNewPart = false;
    while (true) {
      std::string_view line;
      const Slice got = readSlice(line);
      if (got == Slice::kEOF && isFinalBoundary(line)) return false;
      if (got != Slice::kLine) {
        err = errors::New("multipart: NextPart: EOF");
        return false;
      }
      if (isBoundaryDelimiterLine(line)) {
        ++partsRead_;
        // A part whose header is cut off by the end of the body ends the form, without an
        // error (as Go's reader takes it).
        return readHeaders(err) == Headers::kRead;
      }
      if (isFinalBoundary(line)) return false;
      if (expectNewPart) {
        err = errors::New("multipart: expecting a new Part");
        return false;
      }
      if (partsRead_ == 0) continue;  // preamble
      if (line == nl_) {
        expectNewPart = true;
        continue;
      }
      err = errors::New("multipart: unexpected line in Next()");
      return false;
    }
  }

  // The header of the current part ("" when absent), its name compared ignoring case.
  std::string_view PartHeader(std::string_view key) const {
    for (const auto& [k, v] : headers_) {
      if (text::EqualFold(k, key)) return v;
    }
    return {};
  }

  // The current part's body; nullopt when the body ends before the next delimiter.
  std::optional<std::string_view> PartBody() {
    const std::string_view rest = data_.substr(pos_);
    if (rest.starts_with(dashBoundary_)) {
      const int m = matchAfterPrefix(rest, dashBoundary_.size());
      if (m > 0) return std::string_view();  // empty part right before the delimiter
    }
    for (std::size_t from = rest.starts_with(dashBoundary_) ? dashBoundary_.size() : 0;;) {
      const std::size_t i = rest.find(nlDashBoundary_, from);
      if (i == std::string_view::npos) return std::nullopt;
      if (matchAfterPrefix(rest.substr(i), nlDashBoundary_.size()) > 0) {
        pos_ += i;
        return rest.substr(0, i);
      }
      from = i + nlDashBoundary_.size();
    }
  }

 private:
  enum class Slice { kLine, kEOF, kFull };
  static constexpr std::size_t kBuffer = 4096;

  // The next line, "\n" included, when it ends within the next 4 KiB (kLine); kFull when it
  // does not; the rest of the body when no "\n" is left (kEOF). As bufio.Reader.ReadSlice
  // over a 4 KiB buffer.
  Slice readSlice(std::string_view& line) {
    const std::string_view rest = data_.substr(pos_);
    const std::size_t nl = rest.substr(0, kBuffer).find('\n');
    if (nl != std::string_view::npos) {
      line = rest.substr(0, nl + 1);
      pos_ += nl + 1;
      return Slice::kLine;
    }
    if (rest.size() >= kBuffer) return Slice::kFull;
    line = rest;
    pos_ = data_.size();
    return Slice::kEOF;
  }

  bool isBoundaryDelimiterLine(std::string_view line) {
    if (!line.starts_with(dashBoundary_)) return false;
    const std::string_view rest = text::TrimLeft(line.substr(dashBoundary_.size()), text::kBlanks);
    // Bodies whose lines end in "\n" alone are taken as such from the first delimiter on.
    if (partsRead_ == 0 && rest == "\n") {
      nl_ = "\n";
      nlDashBoundary_.erase(0, 1);
    }
    return rest == nl_;
  }

  bool isFinalBoundary(std::string_view line) const {
    if (!line.starts_with(dashBoundaryDash_)) return false;
    const std::string_view rest =
        text::TrimLeft(line.substr(dashBoundaryDash_.size()), text::kBlanks);
    return rest.empty() || rest == nl_;
  }

  // After a delimiter prefix: +1 when it ends the part, -1 when it is only body text.
  static int matchAfterPrefix(std::string_view buf, std::size_t prefix) {
    if (buf.size() == prefix) return +1;
    const char c = buf[prefix];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
    if (c == '-' && buf.size() > prefix + 1 && buf[prefix + 1] == '-') return +1;
    return -1;
  }

  enum class Headers { kRead, kEOF, kMalformed };

  // textproto.Reader.ReadMIMEHeader.
  Headers readHeaders(errors::error& err) {
    headers_.clear();
    const auto bad = [&err] {
      err = errors::New("malformed MIME header line");
      return Headers::kMalformed;
    };
    if (pos_ < data_.size() && (data_[pos_] == ' ' || data_[pos_] == '\t')) return bad();
    while (true) {
      auto line = readLine();
      if (!line) return Headers::kEOF;
      if (line->empty()) return Headers::kRead;
      if (line->find(':') == std::string_view::npos) return bad();
      std::string kv(text::Trim(*line, text::kBlanks));
      // Folded continuation lines join with one blank.
      while (pos_ < data_.size() && (data_[pos_] == ' ' || data_[pos_] == '\t')) {
        auto more = readLine();
        if (!more) break;
        kv += ' ';
        kv += text::Trim(*more, text::kBlanks);
      }
      const std::size_t colon = kv.find(':');
      const std::string_view key = std::string_view(kv).substr(0, colon);
      if (key.empty()) return bad();
      for (unsigned char c : key) {
        if (!mime::IsTokenByte(c)) return bad();
      }
      std::string_view value = std::string_view(kv).substr(colon + 1);
      for (unsigned char c : value) {
        if (!validHeaderValueByte(c)) return bad();
      }
      headers_.emplace_back(std::string(key), std::string(text::TrimLeft(value, text::kBlanks)));
    }
  }

  // bufio.Reader.ReadLine: the line without "\n" or "\r\n"; nullopt at the end of the data.
  std::optional<std::string_view> readLine() {
    if (pos_ >= data_.size()) return std::nullopt;
    const std::string_view rest = data_.substr(pos_);
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    pos_ = nl == std::string_view::npos ? data_.size() : pos_ + nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  std::string nl_;
  std::string nlDashBoundary_;
  std::string dashBoundary_;
  std::string dashBoundaryDash_;
  int partsRead_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace

std::pair<Values, errors::error> ReadMultipartValues(std::string_view body,
                                                     std::string_view boundary) {
  // At most 1000 parts, and 32 MiB + 10 MiB for names and values with 200 bytes more per
  // named part; past either, "multipart: message too large" (Go's limits).
  constexpr int kMaxParts = 1000;
  constexpr std::int64_t kMapEntryOverhead = 200;
  auto budget = static_cast<std::int64_t>(kMaxMultipartValues);
  const auto tooLarge = [] {
    return std::pair<Values, errors::error>{{}, errors::New("multipart: message too large")};
  };

  Values values;
  MultipartReader reader(body, boundary);
  for (int parts = 0;; ++parts) {
    errors::error err;
    if (!reader.NextPart(err)) {
      if (err) return {Values(), err};
      return {std::move(values), nullptr};
    }
    if (parts >= kMaxParts) return tooLarge();
    const MediaType disposition = ParseMediaType(reader.PartHeader("Content-Disposition"));
    const bool formData = !disposition.err && disposition.type == "form-data";
    std::string name;
    std::string filename;
    if (formData) {
      if (auto it = disposition.params.find("name"); it != disposition.params.end()) {
        name = it->second;
      }
    }
    if (!disposition.err) {
      if (auto it = disposition.params.find("filename"); it != disposition.params.end()) {
        filename = it->second;
      }
    }
    const auto content = reader.PartBody();
    if (!content) return {Values(), errors::New("unexpected EOF")};
    if (name.empty()) continue;
    budget -= static_cast<std::int64_t>(name.size()) + kMapEntryOverhead;
    if (budget < 0) return tooLarge();
    if (!filename.empty()) continue;  // a file, not a value
    budget -= static_cast<std::int64_t>(content->size());
    if (budget < 0) return tooLarge();
    values.Add(name, *content);
  }
}

}  // namespace http
