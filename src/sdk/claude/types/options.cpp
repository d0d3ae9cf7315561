/*
 * Implements the chainable setters of ClaudeAgentOptions and the factory that makes an empty
 * record. Values are stored without being checked, and some setters share a field, so the order of
 * calls matters: a setter that replaces a whole list, map or config discards what earlier calls
 * put there. Call those first, then the ones that add or adjust a single entry.
 */
#include "sdk/claude/types/options.h"

#include <utility>

namespace rezaza::sdk::claude::types {

using Options = ClaudeAgentOptions;

// The argument is taken by value and moved in, so a temporary costs no copy. An empty vector
// clears the list.
Options& Options::WithAllowedTools(std::vector<std::string> tools) {
  AllowedTools = std::move(tools);
  return *this;
}
Options& Options::WithDisallowedTools(std::vector<std::string> tools) {
  DisallowedTools = std::move(tools);
  return *this;
}
// The types:: prefix is needed because inside the class the member SystemPrompt hides the type of
// the same name.
Options& Options::WithSystemPrompt(types::SystemPrompt prompt) {
  SystemPrompt = std::move(prompt);
  return *this;
}
// Selects the text alternative of the variant, dropping any preset or file set before. An empty
// string is still a present text, not the absent state.
Options& Options::WithSystemPromptString(std::string prompt) {
  SystemPrompt = std::move(prompt);
  return *this;
}
// Stores a copy with Type as the caller set it; unlike WithSystemPromptFile, nothing is filled in
// here.
Options& Options::WithSystemPromptPreset(const SystemPromptPreset& preset) {
  SystemPrompt = preset;
  return *this;
}
Options& Options::WithSystemPromptFile(std::string path) {
  SystemPrompt = SystemPromptFile{.Type = "file", .Path = std::move(path)};
  return *this;
}
Options& Options::WithMcpServers(JsonValue servers) {
  McpServers = std::move(servers);
  return *this;
}
Options& Options::WithPermissionMode(types::PermissionMode mode) {
  PermissionMode = std::move(mode);
  return *this;
}
Options& Options::WithPermissionPromptToolName(std::string name) {
  PermissionPromptToolName = std::move(name);
  return *this;
}
Options& Options::WithContinueConversation(bool value) {
  ContinueConversation = value;
  return *this;
}
// Resume, ContinueConversation and ForkSession are independent fields: setting one leaves the
// other two unchanged.
Options& Options::WithResume(std::string session_id) {
  Resume = std::move(session_id);
  return *this;
}
Options& Options::WithForkSession(bool value) {
  ForkSession = value;
  return *this;
}
Options& Options::WithModel(std::string model) {
  Model = std::move(model);
  return *this;
}
// Zero is stored as a present value, not as absent; to remove the limit again, reset the field
// itself.
Options& Options::WithMaxTurns(std::int64_t turns) {
  MaxTurns = turns;
  return *this;
}
Options& Options::WithFallbackModel(std::string model) {
  FallbackModel = std::move(model);
  return *this;
}
// Sets only this number; a budget inside Thinking is a separate field and is not touched.
Options& Options::WithMaxThinkingTokens(std::int64_t tokens) {
  MaxThinkingTokens = tokens;
  return *this;
}
// Replaces the whole config, Display included, so call it before WithThinkingDisplay or the
// display is lost.
Options& Options::WithThinking(ThinkingConfig thinking) {
  Thinking = std::move(thinking);
  return *this;
}
Options& Options::WithEffort(EffortLevel effort) {
  Effort = std::move(effort);
  return *this;
}
Options& Options::WithMaxBudgetUSD(double budget) {
  MaxBudgetUSD = budget;
  return *this;
}
Options& Options::WithBetas(std::vector<std::string> betas) {
  Betas = std::move(betas);
  return *this;
}
// Adds to the end without looking for duplicates: adding the same text twice stores it twice. A
// later WithBetas drops both.
Options& Options::WithBeta(std::string beta) {
  Betas.push_back(std::move(beta));
  return *this;
}
Options& Options::WithBaseURL(std::string url) {
  BaseURL = std::move(url);
  return *this;
}
Options& Options::WithCWD(std::string cwd) {
  CWD = std::move(cwd);
  return *this;
}
Options& Options::WithCLIPath(std::string path) {
  CLIPath = std::move(path);
  return *this;
}
Options& Options::WithSettings(std::string settings) {
  Settings = std::move(settings);
  return *this;
}
Options& Options::WithSettingSources(std::vector<SettingSource> sources) {
  SettingSources = std::move(sources);
  return *this;
}
Options& Options::WithAddDirs(std::vector<std::string> dirs) {
  AddDirs = std::move(dirs);
  return *this;
}
Options& Options::WithEnv(std::map<std::string, std::string> env) {
  Env = std::move(env);
  return *this;
}
// Overwrites the value if the name is already there and leaves other variables alone, whereas
// WithEnv replaces the whole map.
Options& Options::WithEnvVar(std::string name, std::string value) {
  Env[std::move(name)] = std::move(value);
  return *this;
}
Options& Options::WithExtraArgs(std::map<std::string, std::optional<std::string>> args) {
  ExtraArgs = std::move(args);
  return *this;
}
// An absent value still creates the entry, so a name without a value stays distinct from a name
// with an empty one.
Options& Options::WithExtraArg(std::string name, std::optional<std::string> value) {
  ExtraArgs[std::move(name)] = std::move(value);
  return *this;
}
Options& Options::WithMaxBufferSize(std::int64_t bytes) {
  MaxBufferSize = bytes;
  return *this;
}
Options& Options::WithIncludePartialMessages(bool value) {
  IncludePartialMessages = value;
  return *this;
}
Options& Options::WithUser(std::string user) {
  User = std::move(user);
  return *this;
}
Options& Options::WithAgents(std::map<std::string, AgentDefinition> agents) {
  Agents = std::move(agents);
  return *this;
}
// A name already in the map gets the new definition as a whole; fields of the old one are not
// merged in.
Options& Options::WithAgent(std::string name, const AgentDefinition& agent) {
  Agents[std::move(name)] = agent;
  return *this;
}
Options& Options::WithSubagentExecution(SubagentExecutionConfig config) {
  SubagentExecution = std::move(config);
  return *this;
}
Options& Options::WithPlugins(std::vector<PluginConfig> plugins) {
  Plugins = std::move(plugins);
  return *this;
}
Options& Options::WithPlugin(PluginConfig plugin) {
  Plugins.push_back(std::move(plugin));
  return *this;
}
Options& Options::WithLocalPlugin(std::string path) {
  Plugins.push_back(PluginConfig{.Type = "local", .Path = std::move(path)});
  return *this;
}
Options& Options::WithSandbox(SandboxSettings sandbox) {
  Sandbox = std::move(sandbox);
  return *this;
}
Options& Options::WithOutputFormat(JsonValue format) {
  OutputFormat = std::move(format);
  return *this;
}
Options& Options::WithEnableFileCheckpointing(bool value) {
  EnableFileCheckpointing = value;
  return *this;
}
// An empty function clears the callback. Anything the function captures by reference must live as
// long as a record that holds it.
Options& Options::WithCanUseTool(CanUseToolFunc fn) {
  CanUseTool = std::move(fn);
  return *this;
}
Options& Options::WithHooks(std::map<HookEvent, std::vector<HookMatcher>> hooks) {
  Hooks = std::move(hooks);
  return *this;
}
// The first matcher for an event creates its list; later ones join the end, so two calls for one
// event give two matchers in call order. WithHooks would replace the lists of all events.
Options& Options::WithHook(HookEvent event, HookMatcher matcher) {
  Hooks[std::move(event)].push_back(std::move(matcher));
  return *this;
}
Options& Options::WithStderr(StderrCallbackFunc fn) {
  Stderr = std::move(fn);
  return *this;
}
// This setter and the next two write the same field, so the last call wins. Only this one can
// return it to absent, by passing no value.
Options& Options::WithStderrLogFile(std::optional<std::string> path) {
  StderrLogFile = std::move(path);
  return *this;
}
Options& Options::WithDefaultStderrLogFile() {
  // Must be an empty string rather than an absent value, which would mean no log file.
  StderrLogFile = std::string();
  return *this;
}
Options& Options::WithCustomStderrLogFile(std::string path) {
  // An empty path here has the same effect as WithDefaultStderrLogFile.
  StderrLogFile = std::move(path);
  return *this;
}
Options& Options::WithVerbose(bool value) {
  Verbose = value;
  return *this;
}
Options& Options::WithDangerouslySkipPermissions(bool value) {
  // Independent of AllowDangerouslySkipPermissions: neither setter changes the other flag.
  DangerouslySkipPermissions = value;
  return *this;
}
Options& Options::WithAllowDangerouslySkipPermissions(bool value) {
  AllowDangerouslySkipPermissions = value;
  return *this;
}
Options& Options::WithTaskBudget(types::TaskBudget budget) {
  TaskBudget = budget;
  return *this;
}
Options& Options::WithSkills(types::Skills skills) {
  Skills = std::move(skills);
  return *this;
}
Options& Options::WithIncludeHookEvents(bool value) {
  IncludeHookEvents = value;
  return *this;
}
Options& Options::WithStrictMcpConfig(bool value) {
  StrictMcpConfig = value;
  return *this;
}
Options& Options::WithThinkingDisplay(ThinkingDisplay display) {
  // An existing config keeps its Type and BudgetTokens; only Display changes. Without this step
  // the next line would dereference an empty optional.
  if (!Thinking) Thinking = ThinkingConfig{.Type = "adaptive"};
  Thinking->Display = std::move(display);
  return *this;
}
// The record shares ownership, so the store lives at least as long as the record holds it; a null
// pointer clears the field.
Options& Options::WithSessionStore(std::shared_ptr<types::SessionStore> store) {
  SessionStore = std::move(store);
  return *this;
}
Options& Options::WithSessionStoreFlush(SessionStoreFlushMode mode) {
  SessionStoreFlush = std::move(mode);
  return *this;
}

// Copies of the returned pointer share one record, so a setter called through one shows in all.
// Keep the pointer before chaining: setters return a plain reference, which does not keep the
// record alive.
std::shared_ptr<ClaudeAgentOptions> NewClaudeAgentOptions() {
  // The lists and maps of a value-initialised record are already empty; everything else is
  // absent or false.
  return std::make_shared<ClaudeAgentOptions>();
}

}  // namespace rezaza::sdk::claude::types
