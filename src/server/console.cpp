/*
 * Prints status lines, headers, boxes and a spinner for a person at a terminal. Each printing
 * function first builds its whole output as one string, then hands it to a single writer that
 * holds one process-wide mutex, so output from several threads does not mix within a piece. Colour
 * and cursor codes are added only after a check that the target stream is a terminal. The spinner
 * runs its own thread, which shares its state with the owner and is joined before the closing line
 * is written.
 */
#include "server/console.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace rezaza::server {
namespace {

struct LabelStyle {
  std::string_view plain;
  std::string_view colour;  // ANSI SGR parameters
};

// kInfo leaves the switch and shares the final return, which also serves a value outside the enum.
// The empty pair for kDetail tells ConsolePrint to print no label.
LabelStyle StyleOf(ConsoleLabel label) {
  switch (label) {
    case ConsoleLabel::kSuccess:
      return {"✓", "32"};
    case ConsoleLabel::kWarning:
      return {"⚠", "33"};
    case ConsoleLabel::kError:
      return {"✗", "31"};
    case ConsoleLabel::kDetail:
      return {"", ""};
    case ConsoleLabel::kInfo:
      break;
  }
  return {"ℹ", "36"};
}

// One mutex covers both streams, as standard output and standard error often end up on the same
// screen.
std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}

void WriteOut(std::FILE* to, const std::string& text) {
  std::lock_guard lock(OutputMutex());
  std::fwrite(text.data(), 1, text.size(), to);
  // Flushing under the lock puts the text out before another writer starts, and shows spinner
  // frames, which have no line feed.
  std::fflush(to);
}

// Decodes one code point at `i` (advancing it); an invalid byte comes back as -1.
std::int32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length: 0xE2 shifted right by 4 is 0xE, so 3 bytes. A stray
  // continuation byte gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return -1;
  }
  // The mask keeps the payload bits of the lead byte. For E2 84 B9, 0x7F >> 3 is 0x0F, leaving 2;
  // adding six bits twice gives 0x84 and then 0x2139.
  std::int32_t cp = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      // Only the lead byte is skipped, so a valid character right after a broken sequence is still
      // decoded.
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += n;
  return cp;
}

int CodePointWidth(std::int32_t cp) {
  if (cp < 0) return 1;
  if ((cp >= 0x0300 && cp <= 0x036F) || cp == 0x200B || cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F)) return 0;
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
      (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) || (cp >= 0x1F900 && cp <= 0x1F9FF) ||
      (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

constexpr std::chrono::milliseconds kFrameInterval{100};
constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

}  // namespace

void ConsolePrint(ConsoleLabel label, std::string_view text) {
  const LabelStyle style = StyleOf(label);
  std::string line;
  if (style.plain.empty()) {
  } else if (::isatty(STDOUT_FILENO) == 1) {
    line = "\x1b[" + std::string(style.colour) + "m" + std::string(style.plain) + "\x1b[0m ";
  } else {
    line = std::string(style.plain) + " ";
  }
  line += text;
  // The empty test must come first, because back() on an empty view is undefined.
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  WriteOut(stdout, line);
}

void ConsoleHeader(std::string_view title) {
  const std::string bar = "═══ " + std::string(title) + " ═══";
  WriteOut(stdout, ::isatty(STDOUT_FILENO) == 1 ? "\x1b[1m" + bar + "\x1b[0m\n" : bar + "\n");
}

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) width += static_cast<std::size_t>(CodePointWidth(NextCodePoint(text, i)));
  return width;
}

void ConsoleBox(std::string_view title, const std::vector<std::string>& lines) {
  const std::string padded_title = title.empty() ? std::string() : " " + std::string(title) + " ";
  std::size_t inner = DisplayWidth(padded_title) + 2;
  for (const std::string& l : lines) inner = std::max(inner, DisplayWidth(l) + 2);
  const std::size_t title_width = DisplayWidth(padded_title);
  // With title "Hi" and one line "hello", the padded title is 4 wide and inner is max(6, 7) = 7,
  // so 1 dash goes left and 2 go right.
  const std::size_t left = (inner - title_width) / 2;
  std::string out = "╭" + Repeat("─", left) + padded_title + Repeat("─", inner - title_width - left) + "╮\n";
  // inner is at least each line's width plus 2, so this unsigned subtraction cannot wrap.
  for (const std::string& l : lines) out += "│ " + l + std::string(inner - 2 - DisplayWidth(l), ' ') + " │\n";
  out += "╰" + Repeat("─", inner) + "╯\n";
  WriteOut(stdout, out);
}

struct ConsoleSpinner::State {
  std::string text;
  bool animated = false;
  std::mutex mu;  // Guards done.
  std::condition_variable cv;
  bool done = false;
  std::thread drawer;  // Last.
};

ConsoleSpinner::ConsoleSpinner(std::string_view text) : state_(std::make_shared<State>()) {
  state_->text = std::string(text);
  state_->animated = ::isatty(STDERR_FILENO) == 1;
  if (!state_->animated) return;
  state_->drawer = std::thread([s = state_] {
    std::unique_lock lock(s->mu);
    // The lock is held except during the wait, so done is read under mu.
    for (std::size_t frame = 0; !s->done; ++frame) {
      WriteOut(stderr, "\r\x1b[K" + std::string(kFrames[frame % std::size(kFrames)]) + " " + s->text);
      s->cv.wait_for(lock, kFrameInterval, [&] { return s->done; });
    }
  });
}

ConsoleSpinner::~ConsoleSpinner() { finish(false, state_->text); }

void ConsoleSpinner::Succeed(std::string_view text) { finish(true, text); }
void ConsoleSpinner::Fail(std::string_view text) { finish(false, text); }

void ConsoleSpinner::finish(bool success, std::string_view text) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return;
    state_->done = true;
  }
  // mu is released by now; joining while holding it would deadlock, as the drawer needs it to
  // leave its wait. The join then ensures that no late frame overwrites the final line.
  state_->cv.notify_all();
  if (state_->drawer.joinable()) state_->drawer.join();
  const LabelStyle style = StyleOf(success ? ConsoleLabel::kSuccess : ConsoleLabel::kError);
  std::string line = state_->animated ? "\r\x1b[K\x1b[" + std::string(style.colour) + "m" + std::string(style.plain) + "\x1b[0m "
                                      : std::string(style.plain) + " ";
  WriteOut(stderr, line + std::string(text) + "\n");
}

}  // namespace rezaza::server
