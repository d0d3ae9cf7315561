// The CLI's command line and the child's environment, made from the options.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "base/json.h"
#include "sdk/claude/transport/secret_mask.h"
#include "sdk/claude/transport/subprocess_cli_transport.h"
#include "sdk/claude/types/marshal.h"

// Turns the options into the argument list and the environment of the child process.
// buildCommandArgs appends flags in a fixed order, each value as its own argument, so no shell
// quoting is applied. Options sent as JSON go through Encode; a value that fails to encode is
// logged and its flag left out, and the rest of the command line is still built. buildEnv copies
// the parent's environment, appends the SDK's variables and then the caller's, and keeps the last
// entry for each name. Both methods accept null options_.
extern char** environ;

namespace rezaza::sdk::claude::transport {
namespace {

using types::Json;

// Items are joined without quoting or escaping: {"Read", "Edit"} becomes "Read,Edit". An empty
// list gives an empty string, so callers test for emptiness first and leave the flag out.
std::string JoinComma(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ",")); }

// Objects that came from maps are written with their keys in byte order.
Json SortedKeys(const Json& v) {
  if (v.is_object()) {
    // The map holds pointers into v, so a value is copied only when the recursive call rebuilds
    // it. Filling the result in map order gives sorted keys even if the Json type keeps insertion
    // order.
    std::map<std::string, const Json*> sorted;
    for (const auto& [key, value] : v.items()) sorted[key] = &value;
    Json out = Json::object();
    for (const auto& [key, value] : sorted) out[key] = SortedKeys(*value);
    return out;
  }
  // Elements keep their positions, since order carries meaning in an array; only objects inside
  // are sorted: [{"b":1,"a":2}] becomes [{"a":2,"b":1}].
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(SortedKeys(item));
    return out;
  }
  return v;
}

base::Result<std::string> Encode(const Json& v) { return base::json::Marshal(v); }

}  // namespace

// Every part above the early return has to test o for null; the parts below it rely on that
// return. Calls with the same options and path give the same list, as nothing but logging happens
// besides.
std::vector<std::string> SubprocessCLITransport::buildCommandArgs(std::string_view mcp_config_path) const {
  const log::Logger& log = *logger_;
  std::vector<std::string> args = {"--input-format=stream-json", "--output-format=stream-json", "--verbose"};
  const types::ClaudeAgentOptions* o = options_.get();

  if (o && o->PermissionPromptToolName) {
    args.insert(args.end(), {"--permission-prompt-tool", *o->PermissionPromptToolName});
    log.Debug("Setting permission prompt tool: {}", *o->PermissionPromptToolName);
  }
  if (o && o->PermissionMode) {
    args.insert(args.end(), {"--permission-mode", *o->PermissionMode});
    log.Debug("Setting permission mode: {}", *o->PermissionMode);
  }

  // Without options an empty prompt is still passed explicitly, the same as for options that leave
  // SystemPrompt unset or hold a JSON null.
  if (!o) {
    args.insert(args.end(), {"--system-prompt", ""});
    log.Debug("Setting empty system prompt (no options)");
  } else if (const auto& prompt = o->SystemPrompt; std::holds_alternative<std::monostate>(prompt) ||
                                                    (std::holds_alternative<types::JsonValue>(prompt) &&
                                                     !std::get<types::JsonValue>(prompt).has_value())) {
    args.insert(args.end(), {"--system-prompt", ""});
    log.Debug("Setting empty system prompt (default)");
  } else if (const auto* text = std::get_if<std::string>(&prompt)) {
    args.insert(args.end(), {"--system-prompt", *text});
    log.Debug("Setting system prompt: {}", *text);
  } else if (const auto* preset = std::get_if<types::SystemPromptPreset>(&prompt)) {
    // A preset without Append adds no flag at all, unlike an unset prompt, which sends an empty
    // one.
    if (preset->Append) {
      args.insert(args.end(), {"--append-system-prompt", *preset->Append});
      log.Debug("Appending to system prompt preset: {}", *preset->Append);
    }
  } else if (const auto* file = std::get_if<types::SystemPromptFile>(&prompt)) {
    args.insert(args.end(), {"--system-prompt-file", file->Path});
    log.Debug("Setting system prompt from file: {}", file->Path);
  }

  if (o && o->Model) {
    args.insert(args.end(), {"--model", *o->Model});
    log.Debug("Setting model: {}", *o->Model);
  }
  // The session ID is a member rather than an option, so it is handled before the return for null
  // options.
  if (!resume_session_id_.empty()) {
    args.insert(args.end(), {"--resume", resume_session_id_});
    log.Debug("Resuming Claude CLI conversation with session ID: {}", resume_session_id_);
  }
  if (!o) return args;

  if (o->ForkSession) {
    args.push_back("--fork-session");
    log.Debug("Forking resumed session to new session ID");
  }
  // DangerouslySkipPermissions counts only together with AllowDangerouslySkipPermissions: set
  // alone it adds nothing, and with both set both flags go out.
  if (o->AllowDangerouslySkipPermissions) {
    args.push_back("--allow-dangerously-skip-permissions");
    log.Debug("Allowing permission bypass (safety switch enabled)");
    if (o->DangerouslySkipPermissions) {
      args.push_back("--dangerously-skip-permissions");
      log.Debug("DANGER: Bypassing all permissions - use only in sandboxed environments!");
    }
  }
  // Thinking takes precedence over MaxThinkingTokens even when it yields no flag. With Thinking of
  // type "enabled" but no BudgetTokens, a MaxThinkingTokens of 8000 is ignored.
  if (o->Thinking) {
    if (o->Thinking->Type == "enabled" && o->Thinking->BudgetTokens) {
      args.insert(args.end(), {"--max-thinking-tokens", std::to_string(*o->Thinking->BudgetTokens)});
      log.Debug("Setting max thinking tokens: {}", *o->Thinking->BudgetTokens);
    } else {
      log.Debug("Thinking type is {}, CLI will handle defaults", o->Thinking->Type);
    }
  } else if (o->MaxThinkingTokens) {
    args.insert(args.end(), {"--max-thinking-tokens", std::to_string(*o->MaxThinkingTokens)});
    log.Debug("Setting max thinking tokens (deprecated): {}", *o->MaxThinkingTokens);
  }
  if (o->Effort) {
    args.insert(args.end(), {"--effort", *o->Effort});
    log.Debug("Setting effort level: {}", *o->Effort);
  }
  if (o->FallbackModel) {
    args.insert(args.end(), {"--fallback-model", *o->FallbackModel});
    log.Debug("Setting fallback model: {}", *o->FallbackModel);
  }
  if (o->OutputFormat.has_value()) {
    // Sorting first makes equal schemas give the same argument text, whatever order their keys
    // were added in.
    if (auto schema = Encode(SortedKeys(o->OutputFormat.get()))) {
      args.insert(args.end(), {"--json-schema", *schema});
      log.Debug("Setting JSON schema: {}", *schema);
    } else {
      log.Warning("Failed to marshal output format to JSON: {}", schema.error().message());
    }
  }
  if (o->Sandbox) {
    // The argument carries the full JSON; only the logged copy goes through MaskSecretsInJsonText.
    // The same split holds for the settings and the MCP config below.
    if (auto sandbox = Encode(types::ToJson(*o->Sandbox))) {
      args.insert(args.end(), {"--sandbox", *sandbox});
      log.Debug("Setting sandbox config: {}", MaskSecretsInJsonText(*sandbox));
    } else {
      log.Warning("Failed to marshal sandbox config to JSON: {}", sandbox.error().message());
    }
  }
  if (o->MaxBudgetUSD) {
    // The amount is rounded to two decimals: 2.5 is sent as "2.50" and 0.126 as "0.13".
    args.insert(args.end(), {"--max-budget-usd", fmt::format("{:.2f}", *o->MaxBudgetUSD)});
    log.Debug("Setting max budget: ${:.2f} USD", *o->MaxBudgetUSD);
  }
  // The flag is repeated for each entry, unlike the tool lists below, which go out as one joined
  // value.
  for (const auto& beta : o->Betas) {
    args.insert(args.end(), {"--betas", beta});
    log.Debug("Adding beta feature flag: {}", beta);
  }
  for (const auto& plugin : o->Plugins) {
    if (plugin.Type == "local") {
      args.insert(args.end(), {"--plugin-dir", plugin.Path});
      log.Debug("Adding plugin directory: {}", plugin.Path);
    } else {
      log.Warning("Skipping unsupported plugin type: {}", plugin.Type);
    }
  }
  if (!o->AllowedTools.empty()) {
    args.insert(args.end(), {"--allowedTools", JoinComma(o->AllowedTools)});
    // args.back() is the joined value just appended, so the list is not joined a second time for
    // the log.
    log.Debug("Setting allowed tools: {}", args.back());
  }
  if (!o->DisallowedTools.empty()) {
    args.insert(args.end(), {"--disallowedTools", JoinComma(o->DisallowedTools)});
    log.Debug("Setting disallowed tools: {}", args.back());
  }
  if (o->MaxTurns) {
    args.insert(args.end(), {"--max-turns", std::to_string(*o->MaxTurns)});
    log.Debug("Setting max turns: {}", *o->MaxTurns);
  }
  for (const auto& dir : o->AddDirs) {
    args.insert(args.end(), {"--add-dir", dir});
    log.Debug("Adding directory: {}", dir);
  }
  if (o->Settings) {
    args.insert(args.end(), {"--settings", *o->Settings});
    log.Debug("Setting settings file: {}", MaskSecretsInJsonText(*o->Settings));
  }
  // The first source that is present wins: the path passed in, then a string in McpServers taken
  // as a path, then any other McpServers value encoded inline as JSON. With a path passed in,
  // McpServers is not consulted here.
  if (!mcp_config_path.empty()) {
    args.insert(args.end(), {"--mcp-config", std::string(mcp_config_path)});
    log.Debug("Setting MCP config file: {}", mcp_config_path);
  } else if (o->McpServers.has_value() && o->McpServers.get().is_string()) {
    // A path the caller chose.
    args.insert(args.end(), {"--mcp-config", o->McpServers.get().get<std::string>()});
    log.Debug("Setting MCP config file: {}", args.back());
  } else if (o->McpServers.has_value()) {
    if (auto config = Encode(o->McpServers.get())) {
      args.insert(args.end(), {"--mcp-config", *config});
      log.Debug("Setting MCP config: {}", MaskSecretsInJsonText(*config));
    } else {
      log.Warning("Failed to marshal MCP servers config to JSON: {}", config.error().message());
    }
  }
  if (o->ContinueConversation) {
    args.push_back("--continue");
    log.Debug("Continuing conversation");
  }
  if (!o->SettingSources.empty()) {
    args.insert(args.end(), {"--setting-sources", JoinComma(o->SettingSources)});
    log.Debug("Setting sources: {}", args.back());
  }
  if (o->IncludePartialMessages) {
    args.push_back("--include-partial-messages");
    log.Debug("Including partial messages in stream (enables thinking_delta)");
  }
  if (o->IncludeHookEvents) {
    args.push_back("--include-hook-events");
    log.Debug("Including hook events in message stream");
  }
  if (o->StrictMcpConfig) {
    args.push_back("--strict-mcp-config");
    log.Debug("Using strict MCP config (ignoring CLI defaults)");
  }
  // A list must be non-empty and a string must be exactly "all" to produce a flag; any other value
  // of Skills is passed over without a log line.
  if (const auto* skills = std::get_if<std::vector<std::string>>(&o->Skills); skills && !skills->empty()) {
    args.insert(args.end(), {"--skills", JoinComma(*skills)});
    log.Debug("Setting skills: {}", args.back());
  } else if (const auto* all = std::get_if<std::string>(&o->Skills); all && *all == "all") {
    args.insert(args.end(), {"--skills", "all"});
    log.Debug("Enabling all skills");
  }
  if (o->SubagentExecution) {
    const auto& sub = *o->SubagentExecution;
    Json config = Json::object();  // keys in byte order, as a map is written
    // Empty strings and a MaxConcurrent of zero or less count as unset and are left out.
    // MaxConcurrent 3 alone gives {"max_concurrent":3}; with nothing set the object stays empty
    // and no flag is added.
    if (!sub.ErrorHandling.empty()) config["error_handling"] = sub.ErrorHandling;
    if (sub.MaxConcurrent > 0) config["max_concurrent"] = sub.MaxConcurrent;
    if (!sub.MultiInvocation.empty()) config["multi_invocation"] = sub.MultiInvocation;
    if (!config.empty()) {
      if (auto text = Encode(config)) {
        args.insert(args.end(), {"--subagent-execution", *text});
        log.Debug("Subagent execution configuration: {}", *text);
      } else {
        log.Warning("Failed to marshal subagent execution config to JSON: {}", text.error().message());
      }
    }
  }
  return args;
}

// Returns NAME=value entries with each name once. The order of the appends below sets the
// precedence: inherited entries, then the SDK's own, then env_, which can therefore override both.
std::vector<std::string> SubprocessCLITransport::buildEnv() const {
  const log::Logger& log = *logger_;
  const types::ClaudeAgentOptions* o = options_.get();
  std::vector<std::string> env;
  // The array ends with a null pointer, and environ itself can be null when the environment has
  // been cleared.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // This is a prefix test, so CLAUDECODE=1 and a longer name such as CLAUDECODE_X=1 are both
    // dropped. Only inherited entries are filtered; one in env_ still reaches the child.
    if (text.starts_with("CLAUDECODE")) continue;
    env.emplace_back(text);
  }
  env.push_back(fmt::format("CLAUDE_CODE_ENTRYPOINT={}", kEntryPoint));
  env.push_back(fmt::format("CLAUDE_AGENT_SDK_VERSION={}", kSDKVersion));
  // Without a Model nothing is appended, so an ANTHROPIC_MODEL inherited from the parent stays in
  // effect. The base URL below works the same way.
  if (o && o->Model) {
    env.push_back(fmt::format("ANTHROPIC_MODEL={}", *o->Model));
    log.Debug("Setting ANTHROPIC_MODEL environment variable: {}", *o->Model);
  } else {
    log.Debug("ANTHROPIC_MODEL not set (using CLI default)");
  }
  if (o && o->BaseURL) {
    env.push_back(fmt::format("ANTHROPIC_BASE_URL={}", *o->BaseURL));
    log.Debug("Setting ANTHROPIC_BASE_URL environment variable: {}", *o->BaseURL);
  } else {
    log.Debug("ANTHROPIC_BASE_URL not set (using default Anthropic API)");
  }
  if (o && o->EnableFileCheckpointing) {
    env.push_back("CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING=true");
    log.Debug("Enabling file checkpointing via environment variable");
  }
  // Names are logged but values are replaced by the mask, since they may hold credentials.
  for (const auto& [name, value] : env_) {
    env.push_back(fmt::format("{}={}", name, value));
    log.Debug("Setting custom environment variable: {}={}", name, kSecretMask);
  }

  // The last occurrence of a name wins, in the order of the last occurrences.
  std::vector<std::string> deduped;
  std::set<std::string> seen;
  // Walking backwards makes the first sighting of a name its last occurrence. A=1, B=2, A=3
  // collects A=3, B=2, and the reversed return gives B=2, A=3. An entry without '=' counts as a
  // name in full, because substr then takes the whole text. The name is copied into the set before
  // the entry is moved.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(it->substr(0, it->find('='))).second) deduped.push_back(std::move(*it));
  }
  return {std::make_move_iterator(deduped.rbegin()), std::make_move_iterator(deduped.rend())};
}

}  // namespace rezaza::sdk::claude::transport
