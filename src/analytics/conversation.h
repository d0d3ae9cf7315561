// The conversation analytics engine: the Claude Code CLI's transcripts under the agent
// configuration directory ($HOME/.claude) turned into `Conversation` records (file facts, a
// rough token count, the project, a status class and a state text), and the archive and
// clear operations over those files. Everything is computed on request; nothing is cached
// or watched.
//
// Threads: every operation is safe from any thread; the analyzer holds no mutable state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "analytics/state_calculator.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time_value.h"

namespace rezaza::analytics {

// One transcript file. JSON keys in camelCase (conversation_json.cpp).
struct Conversation {
  std::string ID;           // "id": file name without ".jsonl"
  std::string Filename;     // "filename"
  std::string FilePath;     // "filePath": the directory joined with the relative path
  std::int64_t MessageCount = 0;  // "messageCount": lines that decoded as an object (or null)
  std::int64_t FileSize = 0;      // "fileSize": from the file's metadata
  base::Time LastModified;        // "lastModified"
  base::Time Created;             // "created": also the modification time
  std::int64_t Tokens = 0;        // "tokens": bytes read divided by 4
  std::string Project;            // "project"
  std::string Status;             // "status"
  std::string ConversationState;  // "conversationState"
  std::string ModelProvider;      // "modelProvider", left out when empty
  std::string ModelName;          // "modelName", left out when empty
};

void to_json(base::json::Value& j, const Conversation& c);

// A transcript line longer than this (white space around it included) is read past and
// not counted: holding it would be the only thing that grows with the input.
inline constexpr std::size_t kMaxTranscriptLineBytes = 8 << 20;
// Files are read through a buffer of this size, never whole.
inline constexpr std::size_t kTranscriptReadBufferBytes = 1 << 20;
// At most this many threads read transcripts at once, across every load in the process.
inline constexpr unsigned kMaxLoadThreads = 8;

class ConversationAnalyzer {
 public:
  explicit ConversationAnalyzer(std::string claude_dir) : claude_dir_(std::move(claude_dir)) {}

  const std::string& claude_dir() const { return claude_dir_; }

  // Every file ending in ".jsonl" under the directory (links are not followed; the archive
  // folder is not passed over), newest modification first. Unreadable folders and files,
  // files that vanish and lines that are not JSON objects are skipped; a missing directory
  // gives an empty list. Never fails today; the error is for the callers' contract.
  base::Result<std::vector<Conversation>> LoadConversations(const StateCalculator& calc) const;

  // Moves every transcript outside "archive" into archive/<local time>/<relative path>.
  // Errors: "failed to create archive directory: %w", "failed to archive conversations: %w";
  // a file that cannot be moved stays where it is, silently.
  base::Status ArchiveConversations() const;
  // Deletes every transcript outside "archive"; folders stay. Error: "failed to clear
  // conversations: %w"; a file that cannot be deleted stays, silently.
  base::Status ClearConversations() const;

 private:
  std::string claude_dir_;
};

// The project of a transcript path: the segment after the first "projects" segment that
// has one, else the parent folder's name; "Unknown" when that is empty.
std::string ExtractProjectFromPath(std::string_view path);

}  // namespace rezaza::analytics
