// The inside of a just job: its entry in the handler's table and the line framing of its
// output. Shared by the routes and the runner of JustfileHandler only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "server/handlers/justfile_handler.h"

namespace rezaza::server::handlers {

// Every field is guarded by the handler's lock.
struct JustfileHandler::JobEntry {
  JustJob job;
  bool truncated = false;  // the truncation note was added
  // Ends the job's stop context: the runner then stops the process group.
  base::CancelFunc stop;
};

// Splits a stream into lines at "\n", dropping one "\r" before it. A line keeps at most
// kJustLineMaxBytes with its line feed; the rest of a longer line up to its "\n" is dropped.
// Each finished line is appended to the caller's batch followed by "\n". One owner.
class JustLineSplitter {
 public:
  void Feed(std::string_view data, std::string& batch);
  // The last line, when the stream ended without its "\n".
  void Finish(std::string& batch);

 private:
  void endLine(std::string& batch);

  std::string line_;  // the unfinished line, at most kJustLineMaxBytes
  bool cut_ = false;  // the current line went past the bound
};

}  // namespace rezaza::server::handlers
