#include "server/console.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace rezaza::server {
namespace {

struct LabelStyle {
  std::string_view plain;
  std::string_view colour;  // ANSI SGR parameters
};

LabelStyle StyleOf(ConsoleLabel label) {
  switch (label) {
    case ConsoleLabel::kSuccess:
      return {"✓", "32"};
    case ConsoleLabel::kWarning:
      return {"⚠", "33"};
    case ConsoleLabel::kInfo:
      break;
  }
  return {"ℹ", "36"};
}

}  // namespace

void ConsolePrint(ConsoleLabel label, std::string_view text) {
  static std::mutex mu;
  const LabelStyle style = StyleOf(label);
  std::string line;
  if (::isatty(STDOUT_FILENO) == 1) {
    line = "\x1b[" + std::string(style.colour) + "m" + std::string(style.plain) + "\x1b[0m ";
  } else {
    line = std::string(style.plain) + " ";
  }
  line += text;
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace rezaza::server
