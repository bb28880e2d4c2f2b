#pragma once
// Errors are values: a nullable shared pointer to an immutable error object. No error is an
// empty pointer. Every kind of error (coded, peer, plain library text) derives from ErrorObj.

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/clip.hpp"

namespace errors {

class ErrorObj {
 public:
  virtual ~ErrorObj() = default;
  // The error's text.
  virtual std::string Error() const = 0;
  // The dynamic type's name as Go's %T prints it, e.g. "*errors.errorString".
  virtual std::string_view TypeName() const { return "*errors.errorString"; }
};

using error = std::shared_ptr<const ErrorObj>;

// A plain error carrying a text.
class TextError final : public ErrorObj {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// A plain error; a text over kClipBytes is clipped (Clip), since error texts end up in replies
// and log lines and may quote what a caller or a peer sent.
inline error New(std::string text) {
  if (text.size() > kClipBytes) text = Clip(text);
  return std::make_shared<const TextError>(std::move(text));
}

// The text of err, or "<nil>" for no error.
inline std::string Text(const error& err) { return err ? err->Error() : std::string("<nil>"); }

template <class T>
const T* As(const error& err) {
  return dynamic_cast<const T*>(err.get());
}

}  // namespace errors
