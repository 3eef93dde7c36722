// The one error type of ruva: a message with an optional cause (wrapping) or a list of members
// (joining). Cheap to copy: the payload is shared and immutable.
//
// Thread-safety: an Error is immutable after construction and may be shared between threads.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ruva {

class Error {
 public:
  explicit Error(std::string message);

  // The message of this error; for a wrapping error it already contains the cause's message.
  const std::string& message() const { return node_->message; }
  // The wrapped error, if this error was made by wrapping one.
  std::optional<Error> cause() const;
  // The members of a joined error (empty for any other error).
  std::vector<Error> members() const;

  // True when this error or any error in its chain of causes and members has `message`.
  bool Contains(std::string_view message) const;

  static Error Wrapped(std::string message, Error cause);
  static Error Joined(std::vector<Error> members);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::vector<std::shared_ptr<const Node>> members;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// The error of a status, if any: the form joined errors take their members in.
inline std::optional<Error> ErrorOf(const Status& s) {
  if (s) return std::nullopt;
  return std::optional<Error>(s.error());
}
template <typename T>
std::optional<Error> ErrorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return std::optional<Error>(r.error());
}

// Joins the present members in order; messages one per line. No member present: no error.
// A single present member is returned as itself.
std::optional<Error> Join(std::initializer_list<std::optional<Error>> errs);
std::optional<Error> Join(const std::vector<std::optional<Error>>& errs);

namespace detail {
template <typename T>
inline constexpr bool is_error_v = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <typename... Args>
const Error* find_cause(const Args&... args) {
  const Error* found = nullptr;
  [[maybe_unused]] auto pick = [&found](const auto& a) {
    if constexpr (is_error_v<decltype(a)>) {
      if (!found) found = &a;
    }
  };
  (pick(args), ...);
  return found;
}
}  // namespace detail

}  // namespace ruva

template <>
struct fmt::formatter<ruva::Error> : fmt::formatter<std::string_view> {
  auto format(const ruva::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

namespace ruva {

namespace detail {
Error Format(fmt::string_view f, fmt::format_args args, const Error* cause);
}  // namespace detail

// Errorf formats a new error. An Error among the arguments prints its message and becomes the
// cause of the new error (the first one, when there are several), the way "%w" wraps.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return detail::Format(f, fmt::make_format_args(args...), detail::find_cause(args...));
}

// Unexpected is Errorf for returning from a function whose result is Result<T> or Status.
template <typename... Args>
std::unexpected<Error> Unexpected(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(detail::Format(f, fmt::make_format_args(args...), detail::find_cause(args...)));
}
inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected(std::move(e)); }

// An error from errno, in the form the C library's strerror gives it.
Error ErrnoError(int err);

}  // namespace ruva
