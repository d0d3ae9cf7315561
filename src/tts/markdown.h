// Text for a speech engine: markdown turned into plain speakable text, and the cap on how
// much of a posted text is spoken.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rezaza::tts {

// The most of a posted text that is spoken, in bytes.
inline constexpr std::size_t kMaxSpokenBytes = 2000;

// The first kMaxSpokenBytes of `text`, cut at the last whole UTF-8 character at or below the
// limit (a character that spans the limit is dropped whole).
std::string_view CapSpokenText(std::string_view text);

// Markdown to plain text, in this order: "**", "__" and "*" removed, "_" made a blank; fenced
// blocks (``` ... ```) removed, an unclosed fence cutting the text there; the remaining
// backticks removed; each line trimmed, its leading "#" removed and trimmed again, empty
// lines and "---" rules dropped; the lines joined with ". ". Linear in the text's length.
std::string StripMarkdownForTTS(std::string_view text);

}  // namespace rezaza::tts
