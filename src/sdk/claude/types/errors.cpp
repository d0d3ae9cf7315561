/*
 * Builds the driver's typed errors and tests for them. Each constructor composes a readable text
 * and hands it to Finish with a record of the raw fields, so callers can read the details without
 * parsing the text. Finish joins the kind, the text, the record and the optional cause into one
 * base::Error, and the predicates at the end recognise an error by that same kind.
 */
#include "sdk/claude/types/errors.h"

#include <utility>

#include <fmt/core.h>

namespace rezaza::sdk::claude::types {
namespace {

// Counted in bytes, not characters; it limits only the text, not the record.
constexpr std::size_t kRawShownBytes = 100;

template <class Record>
base::Error Finish(std::string_view kind, std::string text, Record record, Cause cause) {
  // The cause's message goes into the text before the cause is moved below. "failed to start
  // subprocess" with the cause "no such file" reads "failed to start subprocess: no such file";
  // the record keeps the message without that suffix.
  if (cause) text.append(": ").append(cause->message());
  base::Error err = base::Error::OfKind(kind, std::move(text)).WithDetail(std::move(record));
  if (cause) err = err.WithCause(std::move(*cause));
  return err;
}

}  // namespace

base::Error NewCLINotFoundError(std::string message, Cause cause) {
  // Copied first, because `message` itself is moved into the record.
  std::string text = message;
  return Finish(kCLINotFoundErrorKind, std::move(text), CLINotFoundError{std::move(message)}, std::move(cause));
}

base::Error NewCLIConnectionError(std::string message, Cause cause) {
  std::string text = message;
  return Finish(kCLIConnectionErrorKind, std::move(text), CLIConnectionError{std::move(message)},
                std::move(cause));
}

base::Error NewProcessError(std::string message, std::int64_t exit_code, Cause cause) {
  // Exit code 2 with "subprocess exited with error" gives "subprocess exited with error (exit
  // code: 2)". Code 0 is left out of the text but still stored in the record.
  std::string text = exit_code != 0 ? fmt::format("{} (exit code: {})", message, exit_code) : message;
  return Finish(kProcessErrorKind, std::move(text), ProcessError{std::move(message), exit_code},
                std::move(cause));
}

base::Error NewJSONDecodeError(std::string message, std::string raw, Cause cause) {
  std::string text = message;
  if (!raw.empty()) {
    // A view into `raw`, so it must be used before `raw` is moved into the record. A line of 250
    // bytes shows its first 100 and "...", one of exactly 100 is shown whole, and an empty one
    // adds nothing.
    std::string_view shown = raw;
    if (shown.size() > kRawShownBytes) {
      text = fmt::format("{} (raw: {}...)", message, shown.substr(0, kRawShownBytes));
    } else {
      text = fmt::format("{} (raw: {})", message, shown);
    }
  }
  return Finish(kJSONDecodeErrorKind, std::move(text), JSONDecodeError{std::move(message), std::move(raw)},
                std::move(cause));
}

base::Error NewMessageParseError(std::string message, std::string message_type, Cause cause) {
  std::string text = message_type.empty() ? message : fmt::format("{} (type: {})", message, message_type);
  return Finish(kMessageParseErrorKind, std::move(text),
                MessageParseError{std::move(message), std::move(message_type)}, std::move(cause));
}

base::Error NewControlProtocolError(std::string message, Cause cause) {
  std::string text = message;
  return Finish(kControlProtocolErrorKind, std::move(text), ControlProtocolError{std::move(message)},
                std::move(cause));
}

base::Error NewSessionNotFoundError(std::string session_id, std::string message, Cause cause) {
  // Both strings are moved into the record below, so the text is finished first.
  std::string text =
      session_id.empty() ? message : fmt::format("{} (session ID: {})", message, session_id);
  return Finish(kSessionNotFoundErrorKind, std::move(text),
                SessionNotFoundError{std::move(session_id), std::move(message)}, std::move(cause));
}

// These tests look at the kind, not the text, so a message can be reworded without breaking them.
bool IsCLINotFoundError(const base::Error& err) { return base::HasKind(err, kCLINotFoundErrorKind); }
bool IsCLIConnectionError(const base::Error& err) { return base::HasKind(err, kCLIConnectionErrorKind); }
bool IsProcessError(const base::Error& err) { return base::HasKind(err, kProcessErrorKind); }
bool IsJSONDecodeError(const base::Error& err) { return base::HasKind(err, kJSONDecodeErrorKind); }
bool IsMessageParseError(const base::Error& err) { return base::HasKind(err, kMessageParseErrorKind); }
bool IsControlProtocolError(const base::Error& err) { return base::HasKind(err, kControlProtocolErrorKind); }
bool IsSessionNotFoundError(const base::Error& err) { return base::HasKind(err, kSessionNotFoundErrorKind); }

}  // namespace rezaza::sdk::claude::types
