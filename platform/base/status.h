#ifndef PLATFORM_BASE_STATUS_H_
#define PLATFORM_BASE_STATUS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The outcome of a fallible operation. OK costs a null pointer; an error
// carries a code (only for errors some caller branches on) and the text that
// log lines print, in the forms the operators know (for file errors:
// "open /path: no such file or directory"). An error that only the code
// using these layers tells apart carries a kind which that code defines
// (OfKind); these layers know none of them.
class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk = 0,
    kError,           // anything no caller tells apart
    kNotFound,        // a file or directory that does not exist (ENOENT)
    kNotRegularFile,  // a link, FIFO, socket, device or directory where a file was wanted
    kAlreadyExists,   // a name that is taken (EEXIST)
    kNotEmpty,        // a directory that still holds entries (ENOTEMPTY)
    kOfKind,          // made by OfKind: see kind()
  };

  Status() = default;
  Status(const Status& other) : rep_(other.rep_ ? std::make_unique<Rep>(*other.rep_) : nullptr) {}
  Status& operator=(const Status& other) {
    if (this != &other) rep_ = other.rep_ ? std::make_unique<Rep>(*other.rep_) : nullptr;
    return *this;
  }
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;

  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  static Status NotFound(std::string message) {
    return Status(Code::kNotFound, std::move(message));
  }
  static Status WithCode(Code code, std::string message) {
    return Status(code, std::move(message));
  }
  // An error of a kind that the code using these layers defines for itself
  // (`kind`, not 0, is its own number): code kOfKind, and kind() gives
  // `kind` back. These layers never make one.
  static Status OfKind(int kind, std::string message) {
    Status s(Code::kOfKind, std::move(message));
    s.rep_->kind = kind;
    return s;
  }
  // "<op> <path>: <reason>" with the system's reason for errno in lower case,
  // as Go's os package prints a *PathError. ENOENT gives kNotFound, EEXIST
  // kAlreadyExists, ENOTEMPTY kNotEmpty; system_error() gives `err`.
  static Status FromErrno(std::string_view op, std::string_view path, int err);

  bool ok() const { return rep_ == nullptr; }
  Code code() const { return rep_ ? rep_->code : Code::kOk; }
  bool IsNotFound() const { return code() == Code::kNotFound; }
  // The number given to OfKind; 0 for every other status.
  int kind() const { return rep_ ? rep_->kind : 0; }
  // The errno given to FromErrno; 0 for every other status.
  int system_error() const { return rep_ ? rep_->system_error : 0; }
  // The error's text; empty for OK.
  const std::string& message() const;
  // Same as message(), "OK" for OK: for test output.
  std::string ToString() const { return ok() ? "OK" : rep_->message; }

 private:
  struct Rep {
    Code code;
    std::string message;
    int kind = 0;
    int system_error = 0;
  };
  Status(Code code, std::string message)
      : rep_(std::make_unique<Rep>(Rep{code, std::move(message)})) {}

  std::unique_ptr<Rep> rep_;
};

// A value or the Status that explains its absence.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // REQUIRES: !status.ok()
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    if (status_.ok()) status_ = Status::Error("internal: Result built from OK status");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  // REQUIRES: ok()
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

// The system's text for errno in the form Go prints it: strerror with its
// first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace base

#endif  // PLATFORM_BASE_STATUS_H_
