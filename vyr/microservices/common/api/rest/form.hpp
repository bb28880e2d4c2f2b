#pragma once
// Request parameters as the service's routes read them: the platform's form parsing
// (platform/http/form.hpp) under the names the product's call sites use, and the limit the
// product sets on a multipart body.

#include <cstddef>

#include "platform/http/form.hpp"

namespace rest {

using http::Form;
using http::FormBody;
using http::FormBodyOf;
using http::kMaxFormSize;
using http::ParseRequestForm;

// The most of a multipart body the service reads: the values may take
// http::kMaxMultipartValues, and the part headers and boundaries around them 1 MiB more.
inline constexpr std::size_t kMaxMultipartBody = http::kMaxMultipartValues + (1 << 20);

}  // namespace rest
