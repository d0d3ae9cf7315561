/*
 * Builds a PreToolUse hook that passes Bash commands through RewriteCommand. Hook folds its
 * options into a HookConfig held by the returned callback; each call then goes to `answer`, which
 * checks the input step by step and returns either a plain continue or the changed tool input. The
 * config is fixed once built, except for the installed result, which is guarded by its once_flag.
 */
#include "sdk/claude/middleware/rtk/hook.h"

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/claude/middleware/rtk/gain.h"
#include "sdk/claude/middleware/rtk/rewrite.h"

namespace rezaza::sdk::claude::middleware::rtk {
namespace {

using types::Json;
using types::JsonValue;

// Held through a shared_ptr because a once_flag can be neither copied nor moved, while the
// callback must be copyable; copies of the callback thus share one lookup result.
struct HookConfig {
  RewriteRules rules;
  bool only_if_installed = false;
  std::once_flag installed_once;
  bool installed = false;
};

JsonValue continueAnswer() { return JsonValue(Json{{"continue", true}}); }

JsonValue answer(HookConfig& config, const JsonValue& input) {
  if (config.only_if_installed) {
    // Concurrent first calls wait here until the lookup is done, so reading `installed` afterwards
    // needs no lock.
    std::call_once(config.installed_once, [&] { config.installed = IsInstalled(); });
    if (!config.installed) return continueAnswer();
  }
  if (!input.is_object()) return continueAnswer();
  const Json& in = input.get();
  const auto tool_name = in.find("tool_name");
  if (tool_name == in.end() || !tool_name->is_string() || tool_name->get_ref<const std::string&>() != "Bash") {
    return continueAnswer();
  }
  const auto tool_input = in.find("tool_input");
  if (tool_input == in.end() || !tool_input->is_object()) return continueAnswer();
  const auto command = tool_input->find("command");
  if (command == tool_input->end() || !command->is_string()) return continueAnswer();
  const std::string& text = command->get_ref<const std::string&>();
  if (text.empty()) return continueAnswer();

  std::string rewritten = RewriteCommand(config.rules, text);
  if (rewritten == text) return continueAnswer();
  // Starts from a full copy so that the other members of the tool input survive; only "command" is
  // replaced.
  Json updated = *tool_input;
  updated["command"] = std::move(rewritten);
  return JsonValue(Json{{"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"updatedInput", std::move(updated)}}}});
}

}  // namespace

HookOption WithUltraCompact(bool on) {
  return [on](HookSettings& s) { s.ultra_compact = on; };
}

HookOption OnlyIfInstalled(bool on) {
  return [on](HookSettings& s) { s.only_if_installed = on; };
}

types::HookMatcher Hook(const std::vector<HookOption>& options) {
  HookSettings settings;
  for (const HookOption& option : options) {
    if (option) option(settings);
  }
  auto config = std::make_shared<HookConfig>();
  config->rules.ultra_compact = settings.ultra_compact;
  config->only_if_installed = settings.only_if_installed;

  types::HookMatcher matcher;
  matcher.Matcher = "Bash";
  matcher.Hooks.push_back([config](const base::ContextPtr&, const JsonValue& input, const std::optional<std::string>&,
                                   const types::HookContext&) -> base::Result<JsonValue> {
    // The hook must never fail a tool use: anything unexpected lets the command through.
    try {
      return answer(*config, input);
    } catch (const std::exception&) {
      return continueAnswer();
    }
  });
  return matcher;
}

}  // namespace rezaza::sdk::claude::middleware::rtk
