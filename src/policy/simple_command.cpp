#include "policy/simple_command.h"

#include "base/utf8.h"
#include "policy/command_option_safety.h"
#include "policy/policy_text.h"

namespace rezaza::server::agents::internal {
namespace {

bool isRefusedOutsideQuotes(char32_t r) {
  switch (r) {
    case '$': case '&': case '(': case ')': case ';': case '<': case '>':
    case '`': case '{': case '|': case '}':
      return true;
    // The shell expands unquoted wildcards into file names, so the program would get
    // words nobody checked (a file named "--checkpoint-action=exec=sh x" under "tar *").
    case '*': case '?': case '[':
      return true;
    default:
      return false;
  }
}

// A control character other than tab, or DEL.
bool isRefusedControl(char32_t r) { return r != '\t' && IsControlRune(r); }

class SimpleCommandParser {
 public:
  explicit SimpleCommandParser(std::string_view line) : line_(line) {}

  std::optional<std::vector<std::string>> Parse() {
    while (pos_ < line_.size()) {
      const char32_t r = next();
      if (r == ' ' || r == '\t') {
        if (!endWord()) return std::nullopt;
        continue;
      }
      if (isRefusedControl(r) || isRefusedOutsideQuotes(r)) return std::nullopt;
      if (r == '#' && !in_word_) return std::nullopt;
      in_word_ = true;
      bool ok = true;
      if (r == '\\') {
        ok = readEscape();
      } else if (r == '\'') {
        ok = readSingleQuoted();
      } else if (r == '"') {
        ok = readDoubleQuoted();
      } else {
        if (r == '~' && expandsToWorkingFolder()) return std::nullopt;
        base::AppendRune(value_, r);
        base::AppendRune(raw_, r);
      }
      if (!ok) return std::nullopt;
    }
    if (!endWord() || words_.empty()) return std::nullopt;
    return std::move(words_);
  }

 private:
  char32_t next() {
    const base::DecodedRune d = base::DecodeRune(line_.substr(pos_));
    pos_ += d.width;
    return d.rune;
  }

  // At the unquoted "~" just read: the shell would replace it by the working folder or a
  // folder of its stack ("~+", "~-", "~0", "~+1", ...), a text the agent can choose with
  // the folder names it creates and that then reaches a sed or awk script unchecked. The
  // shell expands "~" at the start of a word and after "=" or ":" of an assignment-like
  // word; every word is treated as such here. "~" and "~/x" (the home folder) and "~user"
  // stay allowed.
  bool expandsToWorkingFolder() const {
    if (!raw_.empty() && raw_.back() != '=' && raw_.back() != ':') return false;
    if (pos_ >= line_.size()) return false;
    const char c = line_[pos_];
    return c == '+' || c == '-' || (c >= '0' && c <= '9');
  }

  bool endWord() {
    if (!in_word_) return true;
    if (words_.empty() && isEnvAssignment(raw_)) return false;
    words_.push_back(std::move(value_));
    value_.clear();
    raw_.clear();
    in_word_ = false;
    return true;
  }

  bool readEscape() {
    if (pos_ >= line_.size()) return false;
    const char32_t r = next();
    if (IsControlRune(r)) return false;
    base::AppendRune(value_, r);
    raw_.push_back('\\');
    base::AppendRune(raw_, r);
    return true;
  }

  bool readSingleQuoted() {
    raw_.push_back('\'');
    while (pos_ < line_.size()) {
      const char32_t r = next();
      if (r == '\'') return true;
      if (isRefusedControl(r)) return false;
      base::AppendRune(value_, r);
    }
    return false;
  }

  bool readDoubleQuoted() {
    raw_.push_back('"');
    while (pos_ < line_.size()) {
      const char32_t r = next();
      if (r == '"') return true;
      if (r == '$' || r == '`' || isRefusedControl(r)) return false;
      if (r == '\\') {
        if (pos_ >= line_.size()) return false;
        const char c = line_[pos_];
        if (c == '"' || c == '\\') {
          value_.push_back(c);
          ++pos_;
          continue;
        }
        if (c == '$' || c == '`') return false;
      }
      base::AppendRune(value_, r);
    }
    return false;
  }

  std::string_view line_;
  std::size_t pos_ = 0;
  std::vector<std::string> words_;
  std::string value_;
  std::string raw_;
  bool in_word_ = false;
};

}  // namespace

std::optional<std::vector<std::string>> parseSimpleCommand(std::string_view line) {
  return SimpleCommandParser(line).Parse();
}

}  // namespace rezaza::server::agents::internal
