// The front-matter split of SKILL.md, shared by the parser and the template reader.
#pragma once

#include <string>
#include <string_view>

namespace rezaza::skills::internal {

struct SplitText {
  std::string frontmatter;  // trimmed; empty when the file has none
  std::string body;         // trimmed
};

// The text between an opening "---" and the first line that begins with "---" is the
// front matter, the text after that line the body; without an opening "---" (or a
// closing one) the whole text is the body.
SplitText SplitFrontmatter(std::string_view text);

// `s` without white space around it.
std::string_view TrimBlank(std::string_view s);

}  // namespace rezaza::skills::internal
