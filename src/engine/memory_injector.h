// Project memories in a session's system prompt: the approved notes of the session's project
// (at most ten per prompt), rendered as one "## Project Memory Palace" block whose layout the
// agents read, with the memories' own text kept from closing or imitating that layout.
//
// Threads: a MemoryInjector is safe from any thread (the repository serialises its own
// work); the free functions are pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "database/memory.h"

namespace rezaza::database {
class Repository;
}  // namespace rezaza::database

namespace rezaza::server::agents {

// The most memories one prompt carries.
inline constexpr int kMemoriesPerPrompt = 10;
// The heading that marks a prompt which already carries the memory block.
inline constexpr std::string_view kMemoryBlockHeading = "## Project Memory Palace";

class MemoryInjector {
 public:
  // `repo` must outlive the injector.
  explicit MemoryInjector(database::Repository& repo) : repo_(repo) {}

  // The system prompt with the project's memory block put in (see the source for where); the
  // prompt unchanged when the project has no approved memories or the prompt carries a block
  // already. On error ("failed to fetch memories for injection: %w") the error; the caller
  // keeps its prompt.
  base::Result<std::string> InjectMemoriesIntoPrompt(std::string_view project_id,
                                                     const std::optional<std::string>& area_id,
                                                     std::string prompt);
  // The block of at most `limit` (10 when 0 or less) memories and the memories used; an empty
  // block for an empty project id or a project without approved memories. Every memory
  // returned counts one access.
  base::Result<std::pair<std::string, std::vector<database::Memory>>> BuildMemoryContext(
      std::string_view project_id, const std::optional<std::string>& area_id, int limit);

 private:
  database::Repository& repo_;
};

// The block of `memories`, in their order (no trailing line break).
std::string formatMemoryContext(std::span<const database::Memory> memories);
// "Decision", "Pattern", ...; another type with its first character in upper case.
std::string memoryTypeLabel(std::string_view type);
// An attribute value: & " < > escaped as entities, line feeds and carriage returns as blanks.
std::string escapePromptAttr(std::string_view text);
// For each tag name in order, "</name" and then "<name" in any letter case written as
// "&lt;/name" and "&lt;name" (the name as passed).
std::string neutralizePromptTags(std::string_view text, std::span<const std::string_view> tags);
// Every occurrence of `pattern` (ASCII letters in any case) replaced, scanning left to right
// without overlaps; an empty pattern changes nothing.
std::string replaceFoldASCII(std::string_view text, std::string_view pattern, std::string_view replacement);

}  // namespace rezaza::server::agents
