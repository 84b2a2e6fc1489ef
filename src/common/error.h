// The one error value of the program: a system error (errno), a fixed text or a
// resolver code, each able to render its description.
//
// The failures natter-server reports, and the type each goes by:
//   - Result<T> (this Error): a system call or a lookup that failed, where
//     the caller decides what to do and the log names errno's text;
//   - std::expected<T, std::string>: a failure at start-up or a reload whose
//     text is the whole line shown to the operator (a bad option, a store
//     that will not open, a program that will not run), made where the
//     context for that line is;
//   - std::expected<T, RedisFault>: a Redis call, whose fault says whether to
//     reconnect, fail over or give up (see redis_connection.h);
//   - std::optional<std::string>: a check that either passes or gives the
//     reason it did not (a post refused by a store, a history file that
//     another process changed).
#pragma once

#include <expected>
#include <string>

namespace natter {

class Error {
 public:
  enum class Kind { kSystem, kFixed, kLookup };

  static Error system(int code) noexcept { return Error(Kind::kSystem, code, nullptr); }
  // The current errno, read at once so that later calls cannot overwrite it.
  static Error last_system() noexcept;
  // `text` must outlive the error; every caller passes a string literal.
  static Error fixed(const char* text) noexcept { return Error(Kind::kFixed, 0, text); }
  static Error lookup(int gai_code) noexcept { return Error(Kind::kLookup, gai_code, nullptr); }

  Kind kind() const noexcept { return kind_; }
  // errno for a system error, the resolver's code for a lookup error, 0 otherwise.
  int code() const noexcept { return code_; }
  std::string description() const;

 private:
  Error(Kind kind, int code, const char* text) noexcept : kind_(kind), code_(code), text_(text) {}

  Kind kind_;
  int code_;
  const char* text_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for the failing branch: `return fail(Error::fixed("..."));`.
inline std::unexpected<Error> fail(Error error) noexcept { return std::unexpected<Error>(error); }

}  // namespace natter
