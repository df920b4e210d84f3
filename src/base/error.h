// Error values: functions return one beside their result; nothing is thrown.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Empty on success; otherwise holds the failure's text.
class Error {
 public:
  Error() = default;
  static Error of(std::string text) { return Error(std::move(text)); }
  // "op path: reason" for a failed system call, the form used in every log line
  // that reports a file or socket failure.
  static Error fromErrno(std::string_view op, std::string_view path, int err);

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}
  std::string text_;
  bool failed_ = false;
};

}  // namespace qv
