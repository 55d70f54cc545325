/*
 * Each named constructor builds a default Error, sets its kind and fills only the fields that kind
 * uses, leaving the rest at their defaults. display() then builds the text from those same fields,
 * so a constructor and its case in display() must be changed together.
 */
#include "core/error.hpp"

namespace tavik {

Error Error::rpc(std::optional<int64_t> code, std::string message) {
  Error e;
  e.kind_ = ErrorKind::Rpc;
  e.code_ = code;
  e.text_ = std::move(message);
  return e;
}

Error Error::message(std::string text) {
  Error e;
  e.kind_ = ErrorKind::Message;
  e.text_ = std::move(text);
  return e;
}

Error Error::io(std::error_code code) {
  Error e;
  e.kind_ = ErrorKind::Io;
  e.io_ = code;
  return e;
}

Error Error::json(std::string description, size_t line, size_t column) {
  Error e;
  e.kind_ = ErrorKind::Json;
  e.text_ = std::move(description);
  e.line_ = line;
  e.column_ = column;
  return e;
}

Error Error::closed() {
  Error e;
  e.kind_ = ErrorKind::Closed;
  return e;
}

Error Error::timeout(std::string what) {
  Error e;
  e.kind_ = ErrorKind::Timeout;
  e.text_ = std::move(what);
  return e;
}

std::string Error::display() const {
  switch (kind_) {
    case ErrorKind::Rpc:
      // Agents that speak JSON-RPC always send a code; without one the code part is left out.
      if (code_) return "Provider RPC error " + std::to_string(*code_) + ": " + text_;
      return "Provider RPC error: " + text_;
    case ErrorKind::Message:
      return text_;
    case ErrorKind::Io:
      return io_.message();
    case ErrorKind::Json:
      if (line_ != 0 || column_ != 0)
        return text_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
      return text_;
    case ErrorKind::Closed:
      return "Process exited or input is closed";
    case ErrorKind::Timeout:
      return "Request timed out: " + text_;
  }
  // Reached only when kind_ holds a value outside the enumerators handled above.
  return text_;
}

}  // namespace tavik
