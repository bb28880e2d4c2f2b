#pragma once
// Internal to the http package (and its fuzz target): the request parser of a session. Beast
// included here: only session.cpp and the fuzz target include this header.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

namespace http::wire {

// Beast's parser for a whole message keeps the fields in basic_fields, which throws on a name
// or value over 64 KiB; this one keeps them in plain strings, so that only the header limit
// bounds a field, however the header block is split. Its body grows with the bytes that
// arrive, never with what a Content-Length announces.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  struct Field {
    bool host;
    std::string name, value;
  };

  std::string method, target;
  unsigned version = 11;
  std::vector<Field> fields;
  std::string body;
  bool keepBody = true;  // false: the body is read and dropped, never held

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view m,
                       boost::beast::string_view t, int v, boost::system::error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code&) override {
    fields.push_back(Field{f == boost::beast::http::field::host,
                           std::string(name.data(), name.size()),
                           std::string(value.data(), value.size())});
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code&) override {
    announced_ = length.value_or(0);
  }
  std::size_t on_body_impl(boost::beast::string_view s, boost::system::error_code&) override {
    append(s);
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s,
                                 boost::system::error_code&) override {
    append(s);
    return s.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  // Doubling, but never past the announced length once that is reached.
  void append(boost::beast::string_view s) {
    if (!keepBody) return;
    const std::size_t need = body.size() + s.size();
    if (need > body.capacity()) {
      std::size_t cap = std::max<std::size_t>({need, body.capacity() * 2, 4096});
      if (announced_ >= need) cap = std::min<std::size_t>(cap, announced_);
      body.reserve(cap);
    }
    body.append(s.data(), s.size());
  }

  std::uint64_t announced_ = 0;
};

}  // namespace http::wire
