/*
 * Leads a console user from a search for the CLI to an installed one or a clear refusal. A copy
 * that is found ends the dialogue before any question; otherwise the Node.js state is shown,
 * consent is asked and AutoInstall does the work. When it reports failure, the search runs once
 * more, so a copy outside the PATH still counts as success. All text goes through the caller's
 * stream, which the installer shares for its progress lines.
 */
#include "installer/interactive.h"

#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "installer/node_detector.h"

namespace rezaza::installer {
namespace {

// Texts that end in a line feed are printed as they stand, every other one with one added.
void say(std::ostream& out, std::string_view text) {
  out << text;
  if (!text.ends_with('\n')) out << '\n';
}

// Reads one whole line and keeps its first word: " y please" gives "y". End of input or a blank
// line gives an empty string, which the caller takes as a refusal.
std::string firstWord(std::istream& in) {
  std::string line;
  std::getline(in, line);
  std::istringstream words(line);
  std::string word;
  words >> word;
  return word;
}

}  // namespace

base::Status InstallInteractive(std::istream& in, std::ostream& out, const InstallerSettings& settings) {
  ClaudeInstaller installer(Verbosity::kVerbose, kInstallTimeout, settings, out);
  say(out, "\n🚀 Claude CLI Installer");
  say(out, std::string(24, '='));

  if (auto found = FindClaudePath()) {
    say(out, "✓ Claude CLI is already installed\n");
    say(out, fmt::format("  Location: {}\n", *found));
    // A failing version command only drops this line; the CLI was found, so the result is still
    // success.
    if (auto version = installer.GetClaudeVersion()) say(out, fmt::format("  Version: {}\n", *version));
    return base::OkStatus();
  }

  // Shown for information only: the outcome does not change which install method is tried.
  say(out, FormatNodeInfo(NewNodeDetector().DetectNode()));
  say(out, "");
  say(out, "Recommended: Native binary installation (no Node.js required)");
  say(out, "");
  // No line feed follows the prompt, so it is flushed by hand to be visible before the read
  // blocks.
  out << "Proceed with automatic installation? (y/n): " << std::flush;
  const std::string answer = firstWord(in);
  // Just the single letter counts; "yes" cancels too.
  if (answer != "y" && answer != "Y") {
    say(out, "\nInstallation cancelled.");
    say(out, ManualInstructions(settings));
    return base::Error("installation cancelled by user");
  }

  say(out, "\nInstalling Claude CLI...");
  const InstallResult result = installer.AutoInstall();
  if (result.Success) {
    say(out, fmt::format("\n✓ {}\n", result.Message));
    say(out, fmt::format("  Version: {}\n", result.Version));
    say(out, fmt::format("  Location: {}\n", result.ClaudePath));
    say(out, "\nRun 'claude doctor' to verify your installation.");
    return base::OkStatus();
  }
  if (auto found = FindClaudePath()) {
    say(out, "\n✓ Claude CLI installed successfully!\n");
    say(out, fmt::format("  Location: {}\n", *found));
    say(out, "\nNote: Claude is installed but not in your PATH.");
    say(out, "The installer will still find it, but you may want to add ~/.local/bin to your PATH.");
    say(out, "\nRun 'claude doctor' to verify your installation.");
    return base::OkStatus();
  }
  // The fallback text keeps the returned status a failure even when the install result carries no
  // error.
  const base::Error err = result.Error ? *result.Error : base::Error("installation failed");
  say(out, fmt::format("\n✗ Installation failed: {}\n", err.message()));
  if (!result.Message.empty()) say(out, fmt::format("  {}\n", result.Message));
  say(out, "\nManual installation instructions:");
  say(out, ManualInstructions(settings));
  return err;
}

base::Status InstallInteractive() { return InstallInteractive(std::cin, std::cout); }

}  // namespace rezaza::installer
