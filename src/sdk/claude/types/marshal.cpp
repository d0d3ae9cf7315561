/*
 * Turns driver records into JSON along two paths. Messages and content blocks are written straight
 * to text through ObjectText, because a block may already be finished text that must be spliced in
 * as it stands. Option records become Json values through the ToJson overloads, which nest into
 * each other and leave the dumping to the caller. On both paths the order of the Put calls is the
 * order of the keys in the output, and the choice of Put helper decides whether an empty value is
 * written or its key left out.
 */
#include "sdk/claude/types/marshal.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace rezaza::sdk::claude::types {
namespace {

// Builds one JSON object as text, so that raw members (unknown content blocks) can be
// spliced in unchanged.
class ObjectText {
 public:
  // The opening brace goes in here and the closing one in Done(), so the text is not valid JSON
  // until Done() has run.
  ObjectText() { out_.push_back('{'); }

  ObjectText& Put(std::string_view key, const Json& value) { return PutRaw(key, DumpJson(value)); }
  // Appends `raw` without checking or escaping it, so it must be exactly one complete JSON value.
  // Keys are not compared with earlier ones: putting the same key twice writes it twice.
  ObjectText& PutRaw(std::string_view key, std::string_view raw) {
    if (!first_) out_.push_back(',');
    first_ = false;
    // The key is dumped as a JSON string, which supplies its quotes and escapes; `type` becomes
    // "type" with the quotes included.
    out_ += DumpJson(Json(key));
    out_.push_back(':');
    out_ += raw;
    return *this;
  }
  // Tests presence, not content: an optional holding "", 0 or false is still written, and only a
  // disengaged one loses its key.
  template <class T>
  ObjectText& PutOpt(std::string_view key, const std::optional<T>& value) {
    if (value) Put(key, Json(*value));
    return *this;
  }
  // Here an empty string counts as unset, unlike in PutOpt, so a reader cannot tell "" from a
  // missing key.
  ObjectText& PutIfNotEmpty(std::string_view key, const std::string& value) {
    if (!value.empty()) Put(key, Json(value));
    return *this;
  }
  // A map field with omitempty: left out when absent or empty.
  ObjectText& PutMap(std::string_view key, const JsonValue& value) {
    if (!value.empty()) Put(key, value.get());
    return *this;
  }
  // An any field with omitempty: left out when absent.
  ObjectText& PutAny(std::string_view key, const JsonValue& value) {
    // Checks has_value() rather than empty(), so {} and [] are written here where PutMap would
    // drop them.
    if (value.has_value()) Put(key, value.get());
    return *this;
  }

  // Callable only on an rvalue because it moves the buffer out; the builder must not be used
  // afterwards. The Put calls return an lvalue reference, which is why callers wrap the builder or
  // the whole chain in std::move.
  std::string Done() && {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

// Joins the encoded blocks by hand, since parsing them back into Json could change the raw text of
// an unknown block. No blocks gives [], and a null pointer becomes null, so later blocks keep
// their index.
std::string BlocksText(const ContentBlocks& blocks) {
  std::string out = "[";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += blocks[i] ? MarshalContentBlock(*blocks[i]) : "null";
  }
  out.push_back(']');
  return out;
}

// The Json counterparts of the ObjectText helpers. Json is an ordered_json, so assigning a new key
// appends it at the end, and reordering calls reorders the output.
template <class T>
void PutOpt(Json& o, const char* key, const std::optional<T>& value) {
  if (value) o[key] = *value;
}
void PutIfNotEmpty(Json& o, const char* key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}
void PutIfNotEmpty(Json& o, const char* key, const std::vector<std::string>& value) {
  if (!value.empty()) o[key] = value;
}
void PutIfNotEmpty(Json& o, const char* key, const std::map<std::string, std::string>& value) {
  // std::map iterates in ascending key order, so the object's keys come out sorted whatever order
  // they were inserted in.
  if (!value.empty()) o[key] = Json(value);
}
// A false flag leaves no key, so it reads the same as one that was never set. Flags that need an
// explicit false are optionals and go through PutOpt.
void PutIfTrue(Json& o, const char* key, bool value) {
  if (value) o[key] = true;
}
// Picks the ToJson overload by element type, so a new record type needs its own overload before a
// vector of it can be listed.
template <class T>
Json ListJson(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}
// Overload resolution prefers this non-template over the template above, which matters because
// JsonValue has no ToJson. An absent item becomes null rather than being skipped, so the list
// keeps its length.
Json ListJson(const std::vector<JsonValue>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.get());
  return out;
}

std::string EncodeUser(const UserMessage& m) {
  ObjectText o;
  o.Put("type", m.Type);
  // A text is dumped as a JSON string, while blocks are already encoded and must go through
  // PutRaw; Put would quote the whole list as one string.
  if (const auto* text = std::get_if<std::string>(&m.Content)) {
    o.Put("content", *text);
  } else {
    o.PutRaw("content", BlocksText(std::get<ContentBlocks>(m.Content)));
  }
  o.PutOpt("parent_tool_use_id", m.ParentToolUseID).PutOpt("uuid", m.UUID).PutMap("tool_use_result", m.ToolUseResult);
  return std::move(o).Done();
}

std::string EncodeAssistant(const AssistantMessage& m) {
  ObjectText o;
  o.Put("type", m.Type).PutRaw("content", BlocksText(m.Content)).Put("model", m.Model);
  o.PutOpt("parent_tool_use_id", m.ParentToolUseID);
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
  // this gives {"type":...,"message":...} and not nested arrays.
  if (m.Error) o.Put("error", Json{{"type", m.Error->Type}, {"message", m.Error->Message}});
  o.PutMap("usage", m.Usage)
      .PutOpt("message_id", m.MessageID)
      .PutOpt("stop_reason", m.StopReason)
      .PutOpt("session_id", m.SessionID)
      .PutOpt("uuid", m.UUID);
  return std::move(o).Done();
}

std::string EncodeSystem(const SystemMessage& m) {
  ObjectText o;
  o.Put("type", m.Type)
      .PutIfNotEmpty("subtype", m.Subtype)
      .PutMap("data", m.Data)
      .PutMap("response", m.Response)
      .PutMap("request", m.Request)
      .PutIfNotEmpty("request_id", m.RequestID);
  return std::move(o).Done();
}

std::string EncodeResult(const ResultMessage& m) {
  ObjectText o;
  // The fields passed to Put are written even at their defaults, such as "num_turns":0 or
  // "is_error":false. A total_cost_usd of 0 also appears if it was present, while an absent one
  // leaves no key.
  o.Put("type", m.Type)
      .Put("subtype", m.Subtype)
      .Put("duration_ms", m.DurationMs)
      .Put("duration_api_ms", m.DurationAPIMs)
      .Put("is_error", m.IsError)
      .Put("num_turns", m.NumTurns)
      .Put("session_id", m.SessionID)
      .PutOpt("total_cost_usd", m.TotalCostUSD)
      .PutMap("usage", m.Usage)
      .PutOpt("result", m.Result)
      .PutOpt("stop_reason", m.StopReason)
      .PutAny("structured_output", m.StructuredOutput)
      .PutMap("model_usage", m.ModelUsage);
  // The list needs its own emptiness test, which breaks the chain; it stays between model_usage
  // and uuid to hold its place in the key order.
  if (!m.PermissionDenials.empty()) o.Put("permission_denials", ListJson(m.PermissionDenials));
  o.PutOpt("uuid", m.UUID);
  return std::move(o).Done();
}

std::string EncodeStreamEvent(const StreamEvent& m) {
  ObjectText o;
  // The event key is required, so an absent Event is written as null instead of being dropped.
  o.Put("type", m.Type)
      .Put("uuid", m.UUID)
      .Put("session_id", m.SessionID)
      .Put("event", m.Event.get())
      .PutOpt("parent_tool_use_id", m.ParentToolUseID);
  return std::move(o).Done();
}

// The status and rate_limit_type texts are written even when empty; the other keys appear only
// when they hold something.
Json RateLimitInfoJson(const RateLimitInfo& v) {
  Json o = Json::object();
  o["status"] = v.Status;
  PutOpt(o, "resets_at", v.ResetsAt);
  o["rate_limit_type"] = v.RateLimitType;
  PutOpt(o, "utilization", v.Utilization);
  PutOpt(o, "overage_status", v.OverageStatus);
  PutOpt(o, "overage_resets_at", v.OverageResetsAt);
  PutOpt(o, "overage_disabled_reason", v.OverageDisabledReason);
  if (!v.Raw.empty()) o["raw"] = v.Raw.get();
  return o;
}

std::string EncodeRateLimit(const RateLimitEvent& m) {
  ObjectText o;
  // A missing record still produces the key, with null as its value, because a default-constructed
  // Json is null.
  o.Put("type", m.Type).Put("rate_limit_info", m.RateLimitInfo ? RateLimitInfoJson(*m.RateLimitInfo) : Json());
  o.PutOpt("uuid", m.UUID).PutOpt("session_id", m.SessionID);
  return std::move(o).Done();
}

std::string EncodeMirrorError(const MirrorErrorMessage& m) {
  ObjectText o;
  // A Key of {} is kept, since PutAny drops only an absent value. The error text is written even
  // when empty, the message text is not.
  o.Put("type", m.Type).PutAny("key", m.Key).Put("error", m.Error).PutIfNotEmpty("message", m.Message);
  return std::move(o).Done();
}

std::string EncodeHookEvent(const HookEventMessage& m) {
  ObjectText o;
  o.Put("type", m.Type)
      .Put("event", m.Event)
      .PutIfNotEmpty("hook_name", m.HookName)
      .PutMap("data", m.Data)
      .PutIfNotEmpty("session_id", m.SessionID);
  return std::move(o).Done();
}

std::string EncodeTaskStarted(const TaskStartedMessage& m) {
  ObjectText o;
  o.Put("type", m.Type).Put("task_id", m.TaskID).PutIfNotEmpty("session_id", m.SessionID);
  return std::move(o).Done();
}

std::string EncodeTaskProgress(const TaskProgressMessage& m) {
  ObjectText o;
  o.Put("type", m.Type).Put("task_id", m.TaskID).PutIfNotEmpty("session_id", m.SessionID).PutMap("data", m.Data);
  return std::move(o).Done();
}

std::string EncodeTaskNotification(const TaskNotificationMessage& m) {
  ObjectText o;
  o.Put("type", m.Type).Put("task_id", m.TaskID).Put("status", m.Status).PutIfNotEmpty("session_id", m.SessionID);
  // Once usage is present its three counters are written together, zeros included.
  if (m.Usage) {
    o.Put("usage", Json{{"total_tokens", m.Usage->TotalTokens},
                        {"tool_uses", m.Usage->ToolUses},
                        {"duration_ms", m.Usage->DurationMs}});
  }
  o.PutOpt("error", m.Error).PutMap("data", m.Data);
  return std::move(o).Done();
}

std::string EncodeTaskUpdated(const TaskUpdatedMessage& m) {
  ObjectText o;
  o.Put("type", m.Type)
      .Put("subtype", m.Subtype)
      .Put("task_id", m.TaskID)
      .PutMap("patch", m.Patch)
      .PutIfNotEmpty("session_id", m.SessionID)
      .PutIfNotEmpty("uuid", m.UUID);
  return std::move(o).Done();
}

// Maps the held alternative to its JSON form: plain text to a string, the two records to objects,
// and a JsonValue to whatever it holds. An unset prompt would give null, so the caller asks
// SystemPromptSet first to omit the key instead.
Json SystemPromptJson(const SystemPrompt& prompt) {
  if (const auto* text = std::get_if<std::string>(&prompt)) return *text;
  if (const auto* preset = std::get_if<SystemPromptPreset>(&prompt)) return ToJson(*preset);
  if (const auto* file = std::get_if<SystemPromptFile>(&prompt)) return ToJson(*file);
  if (const auto* other = std::get_if<JsonValue>(&prompt)) return other->get();
  return Json();
}

// Unset means either no alternative was chosen or the JsonValue is absent. An empty string counts
// as set, so a prompt of "" is written as "system_prompt":"".
bool SystemPromptSet(const SystemPrompt& prompt) {
  if (std::holds_alternative<std::monostate>(prompt)) return false;
  if (const auto* other = std::get_if<JsonValue>(&prompt)) return other->has_value();
  return true;
}

}  // namespace

std::string DumpJson(const Json& v) { return base::json::Dump(v); }

// Tries the block kinds in turn and encodes the first that matches. UnknownBlock comes last
// through a reference cast, which throws std::bad_cast when it fails, so a new block kind needs
// its own branch here.
std::string MarshalContentBlock(const ContentBlock& block) {
  if (const auto* b = dynamic_cast<const TextBlock*>(&block)) {
    return std::move(ObjectText().Put("type", b->Type).Put("text", b->Text)).Done();
  }
  if (const auto* b = dynamic_cast<const ThinkingBlock*>(&block)) {
    return std::move(ObjectText().Put("type", b->Type).Put("thinking", b->Thinking).Put("signature", b->Signature))
        .Done();
  }
  if (const auto* b = dynamic_cast<const ToolUseBlock*>(&block)) {
    // An absent Input is written as null because the key is always present in a tool use.
    return std::move(ObjectText().Put("type", b->Type).Put("id", b->ID).Put("name", b->Name).Put("input", b->Input.get()))
        .Done();
  }
  if (const auto* b = dynamic_cast<const ServerToolUseBlock*>(&block)) {
    return std::move(ObjectText().Put("type", b->Type).Put("id", b->ID).Put("name", b->Name).Put("input", b->Input.get()))
        .Done();
  }
  if (const auto* b = dynamic_cast<const ToolResultBlock*>(&block)) {
    // A present is_error of false is written, so it stays distinct from a result that did not
    // carry the key.
    return std::move(ObjectText()
                         .Put("type", b->Type)
                         .Put("tool_use_id", b->ToolUseID)
                         .PutAny("content", b->Content)
                         .PutOpt("is_error", b->IsError))
        .Done();
  }
  if (const auto* b = dynamic_cast<const ServerToolResultBlock*>(&block)) {
    return std::move(ObjectText().Put("type", b->Type).Put("tool_use_id", b->ToolUseID).PutAny("content", b->Content))
        .Done();
  }
  const auto& unknown = dynamic_cast<const UnknownBlock&>(block);
  // Returned verbatim, without the escaping that DumpJson applies. The fallback below covers a
  // block built without Raw and keeps only its type.
  if (!unknown.Raw.empty()) return unknown.Raw;
  return std::move(ObjectText().Put("type", unknown.Type)).Done();
}

// Dispatches on the C++ class and not on the type text, which may be "system" for a task message
// too. The kinds are final, so at most one cast succeeds and the order of the tests does not
// matter. The last cast is to a reference: passing a kind without a branch, such as
// StreamErrorMessage, throws std::bad_cast.
std::string MarshalMessage(const Message& message) {
  if (const auto* m = dynamic_cast<const UserMessage*>(&message)) return EncodeUser(*m);
  if (const auto* m = dynamic_cast<const AssistantMessage*>(&message)) return EncodeAssistant(*m);
  if (const auto* m = dynamic_cast<const SystemMessage*>(&message)) return EncodeSystem(*m);
  if (const auto* m = dynamic_cast<const ResultMessage*>(&message)) return EncodeResult(*m);
  if (const auto* m = dynamic_cast<const StreamEvent*>(&message)) return EncodeStreamEvent(*m);
  if (const auto* m = dynamic_cast<const RateLimitEvent*>(&message)) return EncodeRateLimit(*m);
  if (const auto* m = dynamic_cast<const MirrorErrorMessage*>(&message)) return EncodeMirrorError(*m);
  if (const auto* m = dynamic_cast<const HookEventMessage*>(&message)) return EncodeHookEvent(*m);
  if (const auto* m = dynamic_cast<const TaskStartedMessage*>(&message)) return EncodeTaskStarted(*m);
  if (const auto* m = dynamic_cast<const TaskProgressMessage*>(&message)) return EncodeTaskProgress(*m);
  if (const auto* m = dynamic_cast<const TaskNotificationMessage*>(&message)) return EncodeTaskNotification(*m);
  return EncodeTaskUpdated(dynamic_cast<const TaskUpdatedMessage&>(message));
}

Json ToJson(const SystemPromptPreset& v) {
  Json o = {{"type", v.Type}, {"preset", v.Preset}};
  PutOpt(o, "append", v.Append);
  PutOpt(o, "exclude_dynamic_sections", v.ExcludeDynamicSections);
  return o;
}

Json ToJson(const SystemPromptFile& v) { return {{"type", v.Type}, {"path", v.Path}}; }

Json ToJson(const ThinkingConfig& v) {
  Json o = {{"type", v.Type}};
  PutOpt(o, "budget_tokens", v.BudgetTokens);
  PutOpt(o, "display", v.Display);
  return o;
}

// Key spellings mix camelCase (mcpServers, initialPrompt, permissionMode) with snake_case
// (execution_mode, max_turns). They are part of the output format, so making them uniform would
// change it.
Json ToJson(const AgentDefinition& v) {
  Json o = {{"description", v.Description}, {"prompt", v.Prompt}};
  PutIfNotEmpty(o, "tools", v.Tools);
  PutIfNotEmpty(o, "skills", v.Skills);
  PutOpt(o, "model", v.Model);
  PutOpt(o, "memory", v.Memory);
  if (!v.McpServers.empty()) o["mcpServers"] = ListJson(v.McpServers);
  PutOpt(o, "execution_mode", v.ExecutionMode);
  PutOpt(o, "timeout", v.Timeout);
  PutOpt(o, "max_turns", v.MaxTurns);
  PutOpt(o, "initialPrompt", v.InitialPrompt);
  PutOpt(o, "background", v.Background);
  PutOpt(o, "effort", v.Effort);
  PutOpt(o, "permissionMode", v.PermissionMode);
  return o;
}

Json ToJson(const SubagentExecutionConfig& v) {
  Json o = Json::object();
  PutIfNotEmpty(o, "multi_invocation", v.MultiInvocation);
  // Zero stands for "not set" here because the field has no separate absent state. A record with
  // nothing set gives {}.
  if (v.MaxConcurrent != 0) o["max_concurrent"] = v.MaxConcurrent;
  PutIfNotEmpty(o, "error_handling", v.ErrorHandling);
  return o;
}

Json ToJson(const PluginConfig& v) { return {{"type", v.Type}, {"path", v.Path}}; }

// An explicit false or a port of 0 is written when its optional is engaged, but an empty domain
// list is not: it looks the same as no list.
Json ToJson(const SandboxNetworkConfig& v) {
  Json o = Json::object();
  PutIfNotEmpty(o, "allowedDomains", v.AllowedDomains);
  PutIfNotEmpty(o, "deniedDomains", v.DeniedDomains);
  PutOpt(o, "allowManagedDomainsOnly", v.AllowManagedDomainsOnly);
  PutIfNotEmpty(o, "allowUnixSockets", v.AllowUnixSockets);
  PutOpt(o, "allowAllUnixSockets", v.AllowAllUnixSockets);
  PutOpt(o, "allowLocalBinding", v.AllowLocalBinding);
  PutIfNotEmpty(o, "allowMachLookup", v.AllowMachLookup);
  PutOpt(o, "httpProxyPort", v.HTTPProxyPort);
  PutOpt(o, "socksProxyPort", v.SOCKSProxyPort);
  return o;
}

Json ToJson(const SandboxIgnoreViolations& v) {
  Json o = Json::object();
  PutIfNotEmpty(o, "files", v.Files);
  PutIfNotEmpty(o, "network", v.Network);
  return o;
}

Json ToJson(const SandboxSettings& v) {
  Json o = {{"type", v.Type}};
  PutOpt(o, "enabled", v.Enabled);
  PutOpt(o, "image", v.Image);
  PutIfNotEmpty(o, "volumes", v.Volumes);
  PutIfNotEmpty(o, "env", v.Env);
  PutOpt(o, "autoAllowBashIfSandboxed", v.AutoAllowBashIfSandboxed);
  PutIfNotEmpty(o, "excludedCommands", v.ExcludedCommands);
  // Presence decides, not content: a network record with nothing set inside still gives
  // "network":{}.
  if (v.Network) o["network"] = ToJson(*v.Network);
  if (v.IgnoreViolations) o["ignoreViolations"] = ToJson(*v.IgnoreViolations);
  return o;
}

Json ToJson(const TaskBudget& v) {
  Json o = {{"max_tokens", v.MaxTokens}};
  // A cost of 0 is left out and so cannot be expressed as a limit of zero; max_tokens is written
  // even at 0.
  if (v.MaxCostUSD != 0) o["max_cost_usd"] = v.MaxCostUSD;
  return o;
}

Json ToJson(const McpStdioServerConfig& v) {
  // Starts from an empty object instead of a braced list so that the optional type can come before
  // command.
  Json o = Json::object();
  PutOpt(o, "type", v.Type);
  o["command"] = v.Command;
  PutIfNotEmpty(o, "args", v.Args);
  PutIfNotEmpty(o, "env", v.Env);
  return o;
}

Json ToJson(const PermissionRuleValue& v) {
  Json o = {{"toolName", v.ToolName}};
  PutOpt(o, "ruleContent", v.RuleContent);
  return o;
}

Json ToJson(const PermissionUpdate& v) {
  Json o = {{"type", v.Type}};
  if (!v.Rules.empty()) o["rules"] = ListJson(v.Rules);
  PutOpt(o, "behavior", v.Behavior);
  PutOpt(o, "mode", v.Mode);
  PutIfNotEmpty(o, "directories", v.Directories);
  PutOpt(o, "destination", v.Destination);
  return o;
}

Json ToJson(const ToolPermissionContext& v) {
  Json o = Json::object();
  // An empty object is still a signal and is written; only an absent one drops the key.
  if (v.Signal.has_value()) o["signal"] = v.Signal.get();
  if (!v.Suggestions.empty()) o["suggestions"] = ListJson(v.Suggestions);
  return o;
}

Json ToJson(const HookContext& v) {
  Json o = Json::object();
  if (v.Signal.has_value()) o["signal"] = v.Signal.get();
  return o;
}

Json ToJson(const PermissionResultAllow& v) {
  Json o = {{"behavior", v.Behavior}};
  // An updated input of {} is written, which keeps "replace with an empty object" apart from "no
  // update", where the key is missing.
  if (v.UpdatedInput.has_value()) o["updated_input"] = v.UpdatedInput.get();
  if (!v.UpdatedPermissions.empty()) o["updated_permissions"] = ListJson(v.UpdatedPermissions);
  return o;
}

Json ToJson(const PermissionResultDeny& v) {
  Json o = {{"behavior", v.Behavior}};
  PutIfNotEmpty(o, "message", v.Message);
  PutIfTrue(o, "interrupt", v.Interrupt);
  return o;
}

Json ToJson(const HookMatcher& v) {
  Json o = Json::object();
  PutOpt(o, "matcher", v.Matcher);
  PutOpt(o, "timeout", v.Timeout);
  return o;
}

Json ToJson(const SessionKey& v) {
  Json o = {{"project_key", v.ProjectKey}, {"session_id", v.SessionID}};
  // Without a subpath the result has the same two keys as a SessionListSubkeysKey.
  PutIfNotEmpty(o, "subpath", v.Subpath);
  return o;
}

Json ToJson(const SessionListSubkeysKey& v) { return {{"project_key", v.ProjectKey}, {"session_id", v.SessionID}}; }

Json ToJson(const SessionStoreListEntry& v) { return {{"session_id", v.SessionID}, {"mtime", v.Mtime}}; }

Json ToJson(const SessionSummaryEntry& v) {
  // The data key stays in place when there is no data, with null as its value.
  return {{"session_id", v.SessionID}, {"mtime", v.Mtime}, {"data", v.Data.get()}};
}

// With nothing set the result is {}. A new option needs a line here to appear in the output, and
// its helper decides which values count as unset.
Json ToJson(const ClaudeAgentOptions& v) {
  Json o = Json::object();
  PutIfNotEmpty(o, "allowed_tools", v.AllowedTools);
  PutIfNotEmpty(o, "disallowed_tools", v.DisallowedTools);
  if (SystemPromptSet(v.SystemPrompt)) o["system_prompt"] = SystemPromptJson(v.SystemPrompt);
  // Servers are kept even as {}, whereas output_format below uses empty() and drops {}.
  if (v.McpServers.has_value()) o["mcp_servers"] = v.McpServers.get();
  PutOpt(o, "permission_mode", v.PermissionMode);
  PutOpt(o, "permission_prompt_tool_name", v.PermissionPromptToolName);
  PutIfTrue(o, "dangerously_skip_permissions", v.DangerouslySkipPermissions);
  PutIfTrue(o, "allow_dangerously_skip_permissions", v.AllowDangerouslySkipPermissions);
  PutIfTrue(o, "continue_conversation", v.ContinueConversation);
  PutOpt(o, "resume", v.Resume);
  PutIfTrue(o, "fork_session", v.ForkSession);
  PutOpt(o, "model", v.Model);
  PutOpt(o, "fallback_model", v.FallbackModel);
  // An engaged 0 is written as 0, so a limit of zero differs from no limit given.
  PutOpt(o, "max_turns", v.MaxTurns);
  PutOpt(o, "max_thinking_tokens", v.MaxThinkingTokens);
  if (v.Thinking) o["thinking"] = ToJson(*v.Thinking);
  PutOpt(o, "effort", v.Effort);
  PutOpt(o, "max_budget_usd", v.MaxBudgetUSD);
  PutIfNotEmpty(o, "betas", v.Betas);
  PutOpt(o, "base_url", v.BaseURL);
  PutOpt(o, "cwd", v.CWD);
  PutOpt(o, "cli_path", v.CLIPath);
  PutOpt(o, "settings", v.Settings);
  PutIfNotEmpty(o, "setting_sources", v.SettingSources);
  PutIfNotEmpty(o, "add_dirs", v.AddDirs);
  PutIfNotEmpty(o, "env", v.Env);
  if (!v.ExtraArgs.empty()) {
    Json args = Json::object();
    // An argument without a value becomes null, not "", so a bare flag stays distinct from one
    // given an empty text: {"a":null,"b":""}.
    for (const auto& [name, value] : v.ExtraArgs) args[name] = value ? Json(*value) : Json();
    o["extra_args"] = std::move(args);
  }
  PutOpt(o, "max_buffer_size", v.MaxBufferSize);
  PutIfTrue(o, "include_partial_messages", v.IncludePartialMessages);
  PutOpt(o, "user", v.User);
  if (!v.Agents.empty()) {
    Json agents = Json::object();
    for (const auto& [name, agent] : v.Agents) agents[name] = ToJson(agent);
    o["agents"] = std::move(agents);
  }
  if (v.SubagentExecution) o["subagent_execution"] = ToJson(*v.SubagentExecution);
  if (!v.Plugins.empty()) o["plugins"] = ListJson(v.Plugins);
  if (v.Sandbox) o["sandbox"] = ToJson(*v.Sandbox);
  if (v.TaskBudget) o["task_budget"] = ToJson(*v.TaskBudget);
  // A variant holds one alternative at a time, so at most one of these two lines writes the key.
  // An empty list is written as [] and an empty text as ""; when neither type is held, there is no
  // key.
  if (const auto* list = std::get_if<std::vector<std::string>>(&v.Skills)) o["skills"] = *list;
  if (const auto* text = std::get_if<std::string>(&v.Skills)) o["skills"] = *text;
  PutIfTrue(o, "include_hook_events", v.IncludeHookEvents);
  PutIfTrue(o, "strict_mcp_config", v.StrictMcpConfig);
  if (!v.OutputFormat.empty()) o["output_format"] = v.OutputFormat.get();
  PutIfTrue(o, "enable_file_checkpointing", v.EnableFileCheckpointing);
  PutOpt(o, "session_store_flush", v.SessionStoreFlush);
  return o;
}

}  // namespace rezaza::sdk::claude::types
