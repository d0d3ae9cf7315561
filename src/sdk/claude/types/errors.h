// The seven typed errors of the Claude Code CLI driver.
//
// Each kind is a base::Error whose kind() is the kind's name, whose message() is the
// kind's full text (with ": <cause>" appended when there is a cause) and whose detail is
// the kind's record below. Test a chain of wrapped errors for a kind with the Is...
// functions (they walk the cause chain, whatever the field values are), and read the
// fields with base::FindDetail<Record>(err). The cause, when there is one, is err.cause().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rezaza::sdk::claude::types {

inline constexpr std::string_view kCLINotFoundErrorKind = "CLINotFoundError";
inline constexpr std::string_view kCLIConnectionErrorKind = "CLIConnectionError";
inline constexpr std::string_view kProcessErrorKind = "ProcessError";
inline constexpr std::string_view kJSONDecodeErrorKind = "JSONDecodeError";
inline constexpr std::string_view kMessageParseErrorKind = "MessageParseError";
inline constexpr std::string_view kControlProtocolErrorKind = "ControlProtocolError";
inline constexpr std::string_view kSessionNotFoundErrorKind = "SessionNotFoundError";

// The CLI executable is missing or too old.
struct CLINotFoundError {
  std::string Message;
};

// The child could not be started or written to.
struct CLIConnectionError {
  std::string Message;
};

// The child ended badly. ExitCode 0 is not shown in the text.
struct ProcessError {
  std::string Message;
  std::int64_t ExitCode = 0;
};

// A line or block was not the JSON expected. Raw is the offending text.
struct JSONDecodeError {
  std::string Message;
  std::string Raw;
};

// A content block had no type.
struct MessageParseError {
  std::string Message;
  std::string MessageType;
};

// The control protocol failed.
struct ControlProtocolError {
  std::string Message;
};

// The CLI no longer knows the conversation it was asked to resume.
struct SessionNotFoundError {
  std::string SessionID;
  std::string Message;
};

using Cause = std::optional<base::Error>;

base::Error NewCLINotFoundError(std::string message, Cause cause = std::nullopt);
base::Error NewCLIConnectionError(std::string message, Cause cause = std::nullopt);
base::Error NewProcessError(std::string message, std::int64_t exit_code, Cause cause = std::nullopt);
base::Error NewJSONDecodeError(std::string message, std::string raw, Cause cause = std::nullopt);
base::Error NewMessageParseError(std::string message, std::string message_type, Cause cause = std::nullopt);
base::Error NewControlProtocolError(std::string message, Cause cause = std::nullopt);
base::Error NewSessionNotFoundError(std::string session_id, std::string message, Cause cause = std::nullopt);

// Kind tests over the whole cause chain.
bool IsCLINotFoundError(const base::Error& err);
bool IsCLIConnectionError(const base::Error& err);
bool IsProcessError(const base::Error& err);
bool IsJSONDecodeError(const base::Error& err);
bool IsMessageParseError(const base::Error& err);
bool IsControlProtocolError(const base::Error& err);
bool IsSessionNotFoundError(const base::Error& err);

}  // namespace rezaza::sdk::claude::types
