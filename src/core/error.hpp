// The error value every fallible operation of the engine returns (errors are values, never
// exceptions). Six kinds; only the display text ever reaches the host, the kind never does.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavik {

enum class ErrorKind { Rpc, Message, Io, Json, Closed, Timeout };

class Error {
 public:
  // RPC failure reported by an agent: "Provider RPC error <code>: <message>".
  static Error rpc(std::optional<int64_t> code, std::string message);
  // A fixed text chosen by the caller; displayed as is.
  static Error message(std::string text);
  // An operating-system failure; displayed with the system's own text.
  static Error io(std::error_code code);
  static Error io_errno(int err) { return io(std::error_code(err, std::system_category())); }
  // A JSON parse or serialization failure; line and column are 1-based, 0 when unknown.
  static Error json(std::string description, size_t line = 0, size_t column = 0);
  // The peer process exited or its input is closed.
  static Error closed();
  // `what` names what timed out.
  static Error timeout(std::string what);

  ErrorKind kind() const { return kind_; }
  std::optional<int64_t> rpc_code() const { return code_; }
  // The raw message / description / timed-out subject, depending on the kind.
  const std::string& detail() const { return text_; }
  std::error_code io_code() const { return io_; }

  // The display text, the only form in which an error reaches the host.
  std::string display() const;

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_ = ErrorKind::Message;
  std::optional<int64_t> code_;
  std::string text_;
  std::error_code io_;
  size_t line_ = 0;
  size_t column_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail_message(std::string text) {
  return std::unexpected<Error>(Error::message(std::move(text)));
}

}  // namespace tavik
