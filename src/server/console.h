// What the server's folders share (src/server): console status lines (this file) and small
// text helpers (text.h).
//
// Status lines for a person at the console: one line on standard output with a styled
// label in front (coloured when standard output is a terminal), a header bar, a box with a
// title, and a spinner on standard error. Set-up and the command line print these; the log
// files never see them. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rezaza::server {

// kDetail is an unmarked line (the indented lines under a marked one, a blank line).
enum class ConsoleLabel { kInfo, kSuccess, kWarning, kError, kDetail };

// Prints `text` behind the label; a line feed is added unless `text` ends with one.
void ConsolePrint(ConsoleLabel label, std::string_view text);

// "═══ <title> ═══" on standard output (bold on a terminal).
void ConsoleHeader(std::string_view title);

// A box around `lines` with `title` centred in its top border, on standard output; widths
// are counted in display columns (a wide character takes two).
void ConsoleBox(std::string_view title, const std::vector<std::string>& lines);

// Display columns of UTF-8 text: two for East Asian wide and emoji code points, none for
// combining marks, one otherwise (also for each byte of invalid UTF-8).
std::size_t DisplayWidth(std::string_view text);

// A spinner that shows `text` on standard error while an operation runs and is replaced by
// a success or a failure line. It is animated (every kFrameInterval) only when standard
// error is a terminal; otherwise only the final line is written. Ending it twice, or
// destroying it unended (a failure line with its text), is safe. Safe from one thread.
class ConsoleSpinner {
 public:
  explicit ConsoleSpinner(std::string_view text);
  ~ConsoleSpinner();
  ConsoleSpinner(const ConsoleSpinner&) = delete;
  ConsoleSpinner& operator=(const ConsoleSpinner&) = delete;

  void Succeed(std::string_view text);
  void Fail(std::string_view text);

 private:
  struct State;
  void finish(bool success, std::string_view text);
  std::shared_ptr<State> state_;
};

}  // namespace rezaza::server
