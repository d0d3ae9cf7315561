// The prompt road: one prompt of a live session, from the session's "processing" mark and
// the stored user message to the backend that takes it (the Codex app server, a direct
// provider, or the Claude Code CLI, whose options are assembled here and whose client is
// reused or started), and the session reader that reads the answer.
//
// Locks: the manager's write lock for the short status, counter and error changes; the
// session's prompt lock (agent_session.h) from the client decision to the prompt's write.
// The prompt lock is taken with no other lock held, and inside it only the manager's and the
// session's short locks are taken, never waited on by anyone holding the manager's lock.
#include "engine/prompt_road.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "base/text.h"
#include "base/time_value.h"
#include "base/try.h"
#include "database/repository.h"
#include "engine/agent_session.h"
#include "engine/direct_provider.h"
#include "logging/logger.h"
#include "engine/cli_options.h"
#include "engine/codex_provider.h"
#include "engine/memory_injector.h"
#include "engine/session_manager.h"
#include "sdk/claude/client.h"

namespace rezaza::server::agents {

namespace {

namespace types = sdk::claude::types;

// The thinking budget of every text prompt on the Claude path.
constexpr std::int64_t kThinkingTokens = 10000;

// The match is case-sensitive, so isCodexProvider lowers the model name before asking.
bool roadContains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Makes an unset option and an empty one look the same to the callers.
std::string roadOptionText(const std::optional<std::string>& value) { return value.value_or(""); }

// Forwards the backend calls to the manager or to the content converter. HistoryReplayPrefix and
// CaptureModelSwitchContext are not overridden here, so the versions in PromptBackends apply to
// them.
class EngineBackends final : public PromptBackends {
 public:
  explicit EngineBackends(SessionManager& manager) : manager_(manager) {}
  base::Status SendPromptCodexInputs(const std::shared_ptr<AgentSession>& session, std::vector<CodexInput> inputs,
                                     std::function<void()> cleanup, std::int64_t sequence) override {
    return manager_.sendPromptCodexInputs(session, std::move(inputs), std::move(cleanup), sequence);
  }
  base::Result<std::pair<std::vector<CodexInput>, std::function<void()>>> CodexInputsFromContent(
      const std::vector<ContentBlock>& blocks) override {
    // The function in the pair is the cleanup that belongs to the inputs; SendPromptWithContent
    // hands it on to SendPromptCodexInputs together with them.
    return codexInputsFromContent(blocks);
  }
  base::Status SendPromptDirect(const std::shared_ptr<AgentSession>& session, const std::string& prompt,
                                std::int64_t sequence) override {
    return manager_.sendPromptDirect(session, prompt, sequence);
  }

 private:
  // A plain reference without ownership, so an EngineBackends must not be used after its manager
  // is gone.
  SessionManager& manager_;
};

}  // namespace

// ---- Pure decisions ----

std::shared_ptr<PromptBackends> EnginePromptBackends(SessionManager& manager) {
  return std::make_shared<EngineBackends>(manager);
}

// A named provider decides alone and the model counts only without one: " Codex " is trimmed and
// lowered to "codex" and gives true, "openai" with a codex model gives false, and "" with
// "GPT-5-Codex" gives true. A provider of blanks alone gives false, because the last test looks at
// the untrimmed text.
bool isCodexProvider(std::string_view provider, std::string_view model) {
  const std::string p = base::AsciiLower(base::TrimSpace(provider));
  if (!p.empty()) return p == "codex";
  // Only a session without a provider is judged by its model.
  return provider.empty() && roadContains(base::AsciiLower(model), "codex");
}

// Builds the JSON array that is stored as the user message. It goes by which fields are filled,
// not by the block's type: an empty text is left out, and a source is written whenever there is
// one. ContentBlockForCLI, in contrast, chooses the fields by type.
base::Result<std::string> MarshalContentBlocks(const std::vector<ContentBlock>& blocks) {
  base::json::Value out = base::json::Value::array();
  for (const auto& b : blocks) {
    base::json::Value item = base::json::Value::object();
    item["type"] = b.Type;
    if (!b.Text.empty()) item["text"] = b.Text;
    if (b.Source) {
      item["source"] = {{"type", b.Source->Type}, {"media_type", b.Source->MediaType}, {"data", b.Source->Data}};
    }
    out.push_back(std::move(item));
  }
  return base::json::Marshal(out);
}

// Builds the form of a block that goes to the CLI. A text block carries its "text" key even when
// the text is empty; an image without a source, or a block of another type, is reduced to its
// "type" key.
base::json::Value ContentBlockForCLI(const ContentBlock& block) {
  base::json::Value item = base::json::Value::object();
  item["type"] = block.Type;
  if (block.Type == "text") {
    item["text"] = block.Text;
  } else if (block.Type == "image" && block.Source) {
    item["source"] = {{"type", block.Source->Type}, {"media_type", block.Source->MediaType},
                      {"data", block.Source->Data}};
  }
  return item;
}

// ---- Seams ----

void SessionManager::SetPromptBackends(std::shared_ptr<PromptBackends> backends) {
  // The seam setters take seams_mu_ exclusively while the getters take it shared and hand out
  // their own copy, so a seam can be replaced while prompts run. Setting null here brings the
  // engine's own backends back, as promptBackends falls back to them.
  std::unique_lock lock(seams_mu_);
  backends_ = std::move(backends);
}

void SessionManager::SetSkillInjector(std::shared_ptr<SkillInjector> injector) {
  std::unique_lock lock(seams_mu_);
  skill_injector_ = std::move(injector);
}

void SessionManager::SetAutomationHooks(AutomationHooks hooks) {
  std::unique_lock lock(seams_mu_);
  automation_ = std::move(hooks);
}

// The returned shared pointer keeps the backend alive for the caller's call even if
// SetPromptBackends replaces it meanwhile. The cast is needed because locking changes the mutex
// and this method is const.
std::shared_ptr<PromptBackends> SessionManager::promptBackends() const {
  std::shared_lock lock(const_cast<base::RWMutex&>(seams_mu_));
  return backends_ ? backends_ : engine_backends_;
}

std::shared_ptr<SkillInjector> SessionManager::skillInjector() const {
  std::shared_lock lock(const_cast<base::RWMutex&>(seams_mu_));
  // May be null, so callers test it before use; without an injector, slash commands are not
  // rewritten and no skills are added to the system prompt.
  return skill_injector_;
}

// An unknown session returns the error of GetSession. Without a stopLoop hook there is nothing to
// stop and the call succeeds. The hook runs on a copy of the hooks, after seams_mu_ has been
// released.
base::Status SessionManager::StopLoop(std::string_view session_id) {
  auto session = RZ_TRY(GetSession(session_id));
  if (auto stop = automationHooks().stopLoop) return stop(session);
  return base::OkStatus();
}

AutomationHooks SessionManager::automationHooks() const {
  std::shared_lock lock(const_cast<base::RWMutex&>(seams_mu_));
  return automation_;
}

// ---- Entries ----

base::Status SessionManager::SendPrompt(std::string_view session_id, std::string_view prompt,
                                        std::optional<std::string> user) {
  // The comparison ignores surrounding blanks but not case: " continue " is sent silently, while
  // "Continue" is stored as an ordinary user message. The prompt itself is passed on untrimmed.
  if (base::TrimSpace(prompt) == "continue") {
    logging::Info("📝 Auto-detected system command '{}' - using silent mode", base::TrimSpace(prompt));
    return sendPromptInternal(session_id, prompt, false, std::move(user));
  }
  return sendPromptInternal(session_id, prompt, true, std::move(user));
}

// Takes mu_ itself, so it must not be called with that lock held. It does not tell the viewers; a
// caller that wants them to know broadcasts afterwards.
void SessionManager::markSessionError(AgentSession& session, const std::string& message) {
  std::unique_lock lock(mu_);
  session.Status = std::string(kSessionStatusError);
  session.ErrorMessage = message;
}

// Expects the caller to hold mu_, since it writes the status fields without locking. A null
// failure means the run ended normally and the session goes idle; otherwise the error text and the
// error status are set together.
void SessionManager::settleRunEndLocked(AgentSession& session, const base::Error* failure) {
  if (failure != nullptr) {
    session.ErrorMessage = failure->message();
    session.Status = std::string(kSessionStatusError);
  } else {
    session.Status = std::string(kSessionStatusIdle);
  }
  session.UpdatedAt = base::Time::Now();
}

// Hands the same error back after marking the session, so a caller can refuse a prompt with a
// single return statement.
base::Status SessionManager::failPrompt(const std::shared_ptr<AgentSession>& session, base::Error err) {
  markSessionError(*session, err.message());
  logging::Warning("Prompt for session {} refused: {}", session->ID, err.message());
  return err;
}

// Opens a turn under one hold of the write lock, so that the old status, the new sequence number,
// the options and the model all belong to the same moment. The rest of the road works from this
// snapshot, and refuseUnsavedPrompt uses the old status and error to undo the turn.
SessionManager::PromptTurnStart SessionManager::beginPromptTurn(AgentSession& session, bool store) {
  PromptTurnStart start;
  std::unique_lock lock(mu_);
  start.previous_status = session.Status;
  start.previous_error = session.ErrorMessage;
  session.Status = std::string(kSessionStatusProcessing);
  session.ErrorMessage.reset();
  session.UpdatedAt = base::Time::Now();
  {
    // interruption_mu is taken inside mu_ here; code that took the two in the opposite order could
    // deadlock with this.
    std::lock_guard interruption(session.interruption_mu);
    session.interruption_saved = false;
  }
  // The count is raised first and then used as the message's number: with 4 messages so far, this
  // prompt gets 5. A silent prompt leaves the count alone and keeps the default sequence of
  // PromptTurnStart.
  if (store) start.sequence = ++session.MessageCount;
  start.options = session.Options;
  start.stored_model = session.ModelName;
  return start;
}

// Undoes beginPromptTurn for a prompt whose message could not be stored. The wrapped save error is
// returned whether or not the old status could be put back.
base::Status SessionManager::refuseUnsavedPrompt(const std::shared_ptr<AgentSession>& session,
                                                 const PromptTurnStart& start, const base::Error& saved) {
  logging::Error("Failed to save user message to database (session={}, seq={}): {}", session->ID, start.sequence,
                 saved.message());
  bool restored = false;
  {
    std::unique_lock lock(mu_);
    // Gives the unused number back: a count that beginPromptTurn raised from 4 to 5 becomes 4
    // again. This matches the increment only because callers come here solely for prompts that
    // were to be stored.
    --session->MessageCount;
    // Viewers were told "processing"; nothing runs, so they hear what was before. A turn
    // that began meanwhile (the reader woke the session) keeps its status.
    if (session->Status == kSessionStatusProcessing && !session->ErrorMessage) {
      session->Status = start.previous_status;
      session->ErrorMessage = start.previous_error;
      session->UpdatedAt = base::Time::Now();
      restored = true;
    }
  }
  // Sent after mu_ is released, and only if the status was really put back, since otherwise the
  // viewers have nothing new to learn from this refusal.
  if (restored) broadcastSessionUpdate(session);
  return base::Wrap(saved, "failed to save user message to database");
}

// Gives the turn a fresh response channel and clears the counters that belonged to the previous
// one, so leftover streamers or missed messages are not charged to the new prompt. The road
// argument is only a suffix for the log line.
void SessionManager::renewPromptChannel(AgentSession& session, std::string_view road) {
  swapResponseChan(session, response_capacity_);
  // Reading and zeroing in one atomic step means that no change of the counter can slip in between
  // the logged value and the reset.
  if (const int stale = session.active_streamer_count.exchange(0); stale != 0) {
    logging::Warning("Session {}: Reset stale activeStreamerCount from {} to 0 before new prompt{}", session.ID, stale,
                     road);
  }
  session.missed_message_count.store(0);
}

// Runs a text prompt in a fixed order: open the turn, renew the channel, tell the viewers, store
// the message, choose the model, then pick the backend. With store false, the database write, the
// sequence number and the loop reset are skipped, while the status change and the routing stay the
// same.
base::Status SessionManager::sendPromptInternal(std::string_view session_id, std::string_view prompt, bool store,
                                                std::optional<std::string> user, const PromptChannelHook& on_channel) {
  auto found = GetSession(session_id);
  if (!found) {
    logging::Error("sendPromptInternal: Failed to get session: {}", found.error().message());
    return std::move(found).error();
  }
  std::shared_ptr<AgentSession> session = std::move(*found);
  const PromptTurnStart start = beginPromptTurn(*session, store);
  // These names refer into start, which therefore has to live until the end of the function. Later
  // changes to the session's options do not show in them.
  const auto& [sequence, options, stored_model, previous_status, previous_error] = start;
  // A stored prompt to a session in loop mode starts its loop state anew; a silent one leaves that
  // state as it is.
  if (store && options.Mode == "loop" && options.Loop) {
    if (auto reset = automationHooks().resetLoopState) reset(session);
  }
  renewPromptChannel(*session, "");
  if (on_channel) {
    // The channel pointer is copied under resp_mu and the hook is called after that lock is
    // released. It runs before the prompt is stored or given to a backend, so its receiver knows
    // the channel before any answer to this prompt can arrive.
    ResponseChan fresh;
    {
      std::shared_lock lock(session->resp_mu);
      fresh = session->response_chan;
    }
    on_channel(session, fresh);
  }
  broadcastSessionUpdate(session);

  const std::string text(prompt);
  if (store) {
    // The message is stored before a backend sees it, so a prompt that cannot be saved is not sent
    // at all.
    if (auto saved = saveMessageToDB(session->ID, sequence, "user", text, "", std::nullopt, user, std::nullopt);
        !saved) {
      return refuseUnsavedPrompt(session, start, saved.error());
    }
  } else {
    logging::Info("📝 Skipping database save AND sequence increment for silent prompt: {}", text);
  }

  // The first non-empty name wins: the session's stored model, then the model in its options, then
  // the manager's default. With an empty stored model, "a" in the options and "b" as the default,
  // the prompt goes to "a".
  std::string model;
  if (!stored_model.empty()) {
    model = stored_model;
    logging::Info("DEBUG: Using session's stored model: {}", model);
  } else if (options.Model && !options.Model->empty()) {
    model = *options.Model;
    logging::Info("DEBUG: Using session options model: {}", model);
  } else {
    model = config_.Model;
    logging::Info("DEBUG: Using session manager default model: {}", model);
  }

  // The test gets the session's stored model, not the one resolved above. A session without a
  // provider is therefore not sent to Codex because of a name that came only from its options or
  // from the default.
  if (isCodexProvider(roadOptionText(options.Provider), stored_model)) {
    logging::Info("🟢 Routing to Codex provider path for model: {}", model);
    return promptBackends()->SendPromptCodexInputs(session, {CodexInput{.Type = "text", .Text = text}}, {},
                                                   sequence);
  }
  const bool claude = isClaudeModel(model);
  const bool direct = shouldUseDirectProvider(options, stored_model);
  logging::Info("🔀 ROUTING CHECK: model={}, isClaude={}, shouldDirect={}, provider={}", model, claude, direct,
                roadOptionText(options.Provider));
  // Both tests must agree: a Claude model stays with the CLI even if the direct-provider check
  // says yes, and a model of another kind goes to the CLI too when that check says no.
  if (!claude && direct) {
    // A sandboxed session is refused here, before the backend is called, and is left in the error
    // status. An unset option counts as not sandboxed.
    if (options.Sandboxed.value_or(false)) return failPrompt(session, base::Error(std::string(kSandboxDirectRefusal)));
    logging::Info("🔀 Routing to direct provider path for non-Claude model: {}", model);
    return promptBackends()->SendPromptDirect(session, text, sequence);
  }
  logging::Info("🔵 Routing to Claude SDK path for model: {} (isClaude={}, shouldDirect={})", model, claude, direct);
  return sendClaudeText(session, text, sequence, model, options);
}

// Without a repository the free function gets a null provider store and has to decide from the
// options and the model alone.
bool SessionManager::shouldUseDirectProvider(const SessionOptions& options, const std::string& stored_model) {
  return agents::shouldUseDirectProvider(repo_ != nullptr ? &repo_->Provider : nullptr, options, stored_model);
}

DirectProviderConfig SessionManager::resolveDirectProviderConfig(const SessionOptions& options,
                                                                 const std::string& stored_model) {
  return agents::resolveDirectProviderConfig(repo_ != nullptr ? &repo_->Provider : nullptr, options, stored_model,
                                             config_.APIKey, config_.DirectEndpoints);
}

// ---- The Claude path ----

workspacetrust::Status SessionManager::prepareWorkspaceTrust(const std::shared_ptr<AgentSession>& session,
                                                              const SessionOptions& options, std::string& trust_key) {
  // Decides whether the folder's own configuration may be loaded and writes that decision into
  // trust_key. Without a working directory there is nothing to judge: the key is the bare "load:",
  // and the running client and the stored key are left untouched.
  if (!options.WorkingDirectory || options.WorkingDirectory->empty()) {
    trust_key = "load:";
    return workspacetrust::Status::kNoConfig;
  }
  const auto decision = trustChecker().Decide(*options.WorkingDirectory);
  const bool loads = decision.status == workspacetrust::Status::kNoConfig ||
                     decision.status == workspacetrust::Status::kTrusted;
  // The key joins the decision and the content it was made for: a trusted folder with fingerprint
  // "ab12" gives "load:ab12", and after an edit that makes it untrusted it might be "skip:cd34". A
  // change in either half is enough to restart the client.
  trust_key = std::string(loads ? "load:" : "skip:") + (decision.inventory ? decision.inventory->Fingerprint : "");
  // A live client started under another trust decision loads (or skips) the folder's
  // configuration as that decision said; it is restarted so the new one holds.
  std::shared_ptr<sdk::claude::Client> stale;
  base::CancelFunc cancel;
  std::string previous;
  bool notice_due = false;
  {
    std::lock_guard lock(session->mu);
    // The client, its cancel function and its context leave the session together under
    // session->mu, so nobody can pick up a client that is about to be closed. The slow part, the
    // closing, follows after the lock is released.
    if (session->client && session->trust_key != trust_key) {
      previous = session->trust_key;
      stale = std::exchange(session->client, nullptr);
      cancel = std::exchange(session->client_cancel, base::CancelFunc());
      session->client_ctx.reset();
    }
    session->trust_key = trust_key;
    // One notice per key: a folder that goes back to a key it was already explained under
    // is not explained again.
    if (!loads && session->trust_notice_key != trust_key) {
      session->trust_notice_key = trust_key;
      notice_due = true;
    }
  }
  if (stale) {
    logging::Info("🛡️ Session {}: workspace trust changed ({} → {}); restarting the Claude CLI", session->ID,
                  base::json::Value(previous).dump(), base::json::Value(trust_key).dump());
    // The client's context is cancelled first. Close then gets the background context, which is
    // not cancelled, so it can still do its work.
    cancel();
    (void)stale->Close(base::Background());
  }
  if (notice_due) emitSessionNotice(session, workspaceTrustNotice(decision.status, decision.inventory.get()));
  return decision.status;
}

// Without a summary the text stays general; with one, say "2 hooks", it reads "its own Claude
// config (2 hooks)". Each status other than kChanged gets the second wording, so this is meant to
// be called only when the configuration was not loaded.
std::string workspaceTrustNotice(workspacetrust::Status status, const workspacetrust::Inventory* inventory) {
  std::string description = "its own Claude config";
  if (const std::string summary = workspacetrust::Summary(inventory); !summary.empty()) {
    description = fmt::format("its own Claude config ({})", summary);
  }
  if (status == workspacetrust::Status::kChanged) {
    return fmt::format(
        "🛡️ This folder's Claude config changed since it was trusted, so Rezaza did not load it. The folder has {}. "
        "Review it in the banner above the chat to trust it again.",
        description);
  }
  return fmt::format(
      "🛡️ This folder has {} that Rezaza did not load because the folder is not trusted. Review it in the banner "
      "above the chat to trust it.",
      description);
}

// Returns the session's client if it can take another prompt, or null if the caller has to start
// one. An unusable client is taken out of the session under session.mu and closed after the lock
// is released. Both callers hold the prompt lock, so no other prompt comes between this decision
// and their use of the client.
std::shared_ptr<sdk::claude::Client> SessionManager::reusableClaudeClient(AgentSession& session) {
  std::shared_ptr<sdk::claude::Client> dropped;
  base::CancelFunc cancel;
  std::shared_ptr<sdk::claude::Client> live;
  {
    std::lock_guard lock(session.mu);
    if (!session.client) return nullptr;
    // The mark is read and cleared in one step, so a tool change reported just afterwards sets it
    // again and is picked up by the next prompt.
    const bool stale_tools = session.claude_tools_stale.exchange(false);
    // A client whose CLI has exited cannot take a prompt; the next one starts afresh.
    const bool exited = !session.client->IsConnected();
    if (stale_tools || exited) {
      if (stale_tools) logging::Info("🔌 Reloading Claude CLI for session {} to pick up changed tools", session.ID);
      dropped = std::exchange(session.client, nullptr);
      cancel = std::exchange(session.client_cancel, base::CancelFunc());
      session.client_ctx.reset();
    } else {
      live = session.client;
    }
  }
  if (dropped) {
    cancel();
    (void)dropped->Close(base::Background());
  }
  return live;
}

// Turns "/review src/a.cpp now" into a request to run the skill "review" with the arguments
// "src/a.cpp now", and adds the skill to the list. Whatever does not lead to an approved skill
// with a body comes back exactly as typed. The skills list is both read and extended, so this has
// to run before textSystemPrompt uses it.
std::string SessionManager::rewriteSlashCommand(const std::string& session_id, const std::string& prompt,
                                                const SessionOptions& options, std::vector<std::string>& skills) {
  const std::string_view line = base::TrimSpace(prompt);
  if (!line.starts_with('/') || repo_ == nullptr) return prompt;
  const auto space = line.find(' ');
  // For "/review x" the blank is at 7, so 6 characters from position 1 give "review". Without a
  // blank the name runs to the end of the line.
  const std::string name(line.substr(1, space == std::string_view::npos ? std::string_view::npos : space - 1));
  const std::string rest(space == std::string_view::npos ? std::string_view() : base::TrimSpace(line.substr(space + 1)));
  // A lone "/" names nothing, and "/context" is left for the CLI even if a skill of that name
  // exists.
  if (name.empty() || name == "context") return prompt;

  auto skill = repo_->Skill.GetSkillByName(name);
  const std::string dir = roadOptionText(options.WorkingDirectory);
  // A failed lookup is treated like a missing skill. Discovery in the working directory is tried
  // once, and the second lookup is final.
  if ((!skill || !*skill) && !dir.empty()) {
    logging::Info("Skill '{}' not found in DB, attempting auto-discovery from {}", name, dir);
    autoDiscoverSkills(dir);
    skill = repo_->Skill.GetSkillByName(name);
  }
  if (!skill || !*skill) return prompt;
  const database::Skill& s = **skill;
  // A skill that is not approved must not get into the system prompt; the command goes on
  // unchanged, with only a warning in the log.
  if (s.Status != "approved") {
    logging::Warning("Slash command /{} refers to a skill that is {} (needs user review) — not injecting it", name,
                     s.Status);
    return prompt;
  }
  if (s.Body.empty()) return prompt;
  // The list may name a skill by name or by ID, so both are checked to keep it from being added
  // twice. The prompt is rewritten either way.
  if (std::find(skills.begin(), skills.end(), s.Name) == skills.end() &&
      std::find(skills.begin(), skills.end(), s.ID) == skills.end()) {
    skills.push_back(s.Name);
    logging::Info("Slash command detected: /{} — injecting skill into session {}", name, session_id);
  }
  // Without arguments the request points to the instructions in the system prompt, which is where
  // textSystemPrompt puts the skill.
  std::string sent = rest.empty()
                         ? fmt::format("Run the /{} skill now. Follow the skill instructions in the system prompt.", name)
                         : fmt::format("Run the /{} skill with these arguments: {}", name, rest);
  logging::Info("Rewritten slash command prompt: {}", sent);
  return sent;
}

// Builds the prompt in layers: the session's own text or "code", then skills, then memories, then
// the hint. Each layer gets the result of the one before, so their order shapes the text. A failed
// injection is only logged, and the prompt goes on without that layer.
std::string SessionManager::textSystemPrompt(const std::string& session_id, const SessionOptions& options,
                                             const std::vector<std::string>& skills) {
  std::string prompt = options.SystemPrompt && !options.SystemPrompt->empty() ? *options.SystemPrompt : "code";
  if (!skills.empty()) {
    if (auto injector = skillInjector()) {
      auto injected = injector->InjectSkillsIntoPrompt(skills, prompt);
      if (!injected) {
        logging::Warning("Failed to inject skills into session {}: {}", session_id, injected.error().message());
      } else if (!injected->second.empty()) {
        // The injector's text is taken over only if it names at least one skill that it really
        // added.
        prompt = std::move(injected->first);
        logging::Info("Injected {} skills into session {}: [{}]", injected->second.size(), session_id,
                      fmt::join(injected->second, " "));
      }
    }
  }
  // Memories are on unless the option is explicitly false, but they need a project. The area is
  // optional, and an empty one is passed as no area.
  if (options.InjectMemories.value_or(true) && memory_injector_ && options.ProjectID && !options.ProjectID->empty()) {
    std::optional<std::string> area;
    if (options.ProjectAreaID && !options.ProjectAreaID->empty()) area = *options.ProjectAreaID;
    auto injected = memory_injector_->InjectMemoriesIntoPrompt(*options.ProjectID, area, prompt);
    if (!injected) {
      logging::Warning("Failed to inject memories into session {}: {}", session_id, injected.error().message());
    } else if (*injected != prompt) {
      // An unchanged text means that nothing was added, so neither the prompt nor the log is
      // touched.
      prompt = std::move(*injected);
      logging::Info("Injected Memory Palace context into session {}", session_id);
    }
  }
  return withVornHint(std::move(prompt), session_id);
}

// Sets the options that both Claude roads share when they start a CLI. On failure the session is
// already marked by failPrompt, but the client context still belongs to the caller, which must
// cancel it.
base::Status SessionManager::finishClaudeOptions(const std::shared_ptr<AgentSession>& session,
                                                 types::ClaudeAgentOptions& o, const SessionOptions& options,
                                                 const std::string& claude_session_id) {
  // The first option sets both flags and so makes the bypass active. The second sets only the flag
  // that allows it, and the permission checks stay on.
  if (options.DangerouslySkipPermissions.value_or(false)) {
    o.AllowDangerouslySkipPermissions = true;
    o.DangerouslySkipPermissions = true;
    logging::Info("🚨 YOLO Mode enabled - bypassing all permissions");
  } else if (options.AllowDangerouslySkipPermissions.value_or(false)) {
    o.AllowDangerouslySkipPermissions = true;
    logging::Info("🛡️ YOLO Mode safety switch enabled (but not active)");
  }
  // Reads the session's current model name under mu_, not the snapshot taken when the turn began.
  std::string model_name;
  {
    std::shared_lock lock(mu_);
    model_name = session->ModelName;
  }
  applyClaudeProviderAuth(o, options, model_name, session->ID);
  if (options.WorkingDirectory && !options.WorkingDirectory->empty()) o.CWD = *options.WorkingDirectory;
  // With a known Claude session ID the CLI resumes that conversation; without one Resume stays
  // unset.
  if (!claude_session_id.empty()) o.Resume = claude_session_id;
  injectConnectorCredentials(o, session->ID, options);
  o.McpServers = rezazaToolsMCPConfig(session->ID);
  applyRTKHook(o, options.EnableRTK);
  if (auto applied = applyClaudeSessionSettings(o, options); !applied) return failPrompt(session, applied.error());
  return base::OkStatus();
}

namespace {

// The permission mode of the prompt roads.
std::string promptPermissionMode(const SessionOptions& options) {
  // Only the exact value "allow-all" lifts the permission questions; each other value falls back
  // to "default".
  return options.PermissionMode == "allow-all" ? "bypassPermissions" : "default";
}

}  // namespace

// Prepares the full options before it knows whether they are needed: they take effect only if a
// client has to be started, while a reused client keeps those it was started with. The prompt lock
// is held until the reader has been started, so two prompts of one session cannot mix their
// writes.
base::Status SessionManager::sendClaudeText(const std::shared_ptr<AgentSession>& session, const std::string& prompt,
                                            std::int64_t sequence, const std::string& model,
                                            const SessionOptions& options) {
  const std::string& id = session->ID;
  // From the trust check on, so that a second prompt neither closes the client this one
  // decided on nor starts a client of its own.
  std::lock_guard serial(session->prompt_mu);
  // Ended by an interruption or the end of the session while this prompt starts the CLI.
  const base::ContextPtr prompt_ctx = sessionContext(*session);
  std::string trust_key;
  pruneLegacySettingsPermissions(options);
  const workspacetrust::Status trust = prepareWorkspaceTrust(session, options, trust_key);

  // Made before the options because the permission callback is tied to this context. From here on
  // every way out has to cancel it or pass it to startPromptClient, which then takes care of it.
  SessionClient context = newClientContext(*session);
  auto o = types::NewClaudeAgentOptions();
  o->Model = model;
  o->PermissionMode = promptPermissionMode(options);
  o->Verbose = config_.Verbose;
  o->CanUseTool = createPromptPermissionCallback(session, id, context.ctx);
  // The trust decision made above determines which setting sources the CLI may read.
  ApplySettingSourcesByTrust(*o, trust);
  o->MaxThinkingTokens = kThinkingTokens;
  logging::Info("Extended thinking enabled with 10k token budget for session {}", id);

  // The stored user message keeps what the user typed; the CLI may get a rewritten line.
  std::vector<std::string> skills = options.EnabledSkillIDs.value_or(std::vector<std::string>{});
  std::string sent = prompt;
  // Has to come before the system prompt is built, because it may add the skill that the rewritten
  // line refers to.
  if (skillInjector()) sent = rewriteSlashCommand(id, prompt, options, skills);
  o->SystemPrompt = textSystemPrompt(id, options, skills);

  std::string claude_session_id;
  {
    std::shared_lock lock(mu_);
    claude_session_id = session->ClaudeSessionID;
  }
  if (auto finished = finishClaudeOptions(session, *o, options, claude_session_id); !finished) {
    context.cancel();
    return finished;
  }

  // Asked only after the options are finished, so a refusal by finishClaudeOptions leaves the
  // existing client in place.
  std::shared_ptr<sdk::claude::Client> client = reusableClaudeClient(*session);
  bool replay_pending = false;
  {
    std::shared_lock lock(mu_);
    claude_session_id = session->ClaudeSessionID;
    replay_pending = session->Options.HistoryReplayPending.value_or(false);
  }
  // Earlier messages are replayed only if nothing else carries them: a live client still has the
  // conversation, and a Claude session ID lets a new one resume it. The value is fixed before the
  // start below, which sets client.
  const bool want_replay = !client && claude_session_id.empty() && replay_pending;
  if (client) {
    // The running client has its own context, so the one made for a new client is ended here.
    context.cancel();
    logging::Info("SendPrompt: Reusing existing client for session {} (preserves conversation context)", id);
  } else {
    if (!claude_session_id.empty()) {
      logging::Info("SendPrompt: Creating new client for restored session {} (Claude session: {})", id,
                    claude_session_id);
    }
    auto started = startPromptClient(session, std::move(context), o, trust_key, "SendPrompt");
    if (!started) return started.error();
    client = std::move(*started);
  }

  // The replayed history is put in front of the text sent to the CLI only; the stored user message
  // does not contain it.
  std::string prefix;
  if (want_replay) prefix = promptBackends()->HistoryReplayPrefix(session, sequence);
  if (auto queried = client->Query(sessionContext(*session), prefix + sent); !queried) {
    logging::Error("SendPrompt: Failed to send query: {}", queried.error().message());
    // An interruption closed the client under the query and set the status itself.
    if (!prompt_ctx->Done()) markSessionError(*session, queried.error().message());
    return base::Wrap(queried.error(), "failed to send query");
  }
  // Reached only after the query was accepted, and before the reader starts, so a failed prompt
  // captures nothing.
  promptBackends()->CaptureModelSwitchContext(session, sequence, prefix, "text");
  // The function holds its own reference to the client, which keeps the client alive for the
  // reader even if the session drops it in the meantime.
  startSessionReader(session, client,
                     [client](const base::ContextPtr& ctx, const std::shared_ptr<sdk::claude::TurnConsumer>& hand) {
                       return client->ReceiveResponse(ctx, hand);
                     });
  logging::Info("SendPrompt: query sent for session {}", id);
  return base::OkStatus();
}

// ---- The structured road ----

base::Result<std::shared_ptr<sdk::claude::Client>> SessionManager::startPromptClient(
    const std::shared_ptr<AgentSession>& session, SessionClient context,
    const std::shared_ptr<types::ClaudeAgentOptions>& options, const std::string& trust_key, std::string_view caller) {
  // Starting a CLI needs a start permit, which is held only until the start has succeeded or
  // failed, not for the life of the client. Each way out after this check must call
  // releaseCLIStart exactly once; a refused admission holds no permit and so releases none.
  if (auto admitted = admitCLIStart(*session); !admitted) {
    logging::Warning("{}: session {}: {}", caller, session->ID, admitted.error().message());
    context.cancel();
    markSessionError(*session, admitted.error().message());
    broadcastSessionUpdate(session);
    return std::move(admitted).error();
  }
  // The context moves into newClaudeClient here, so the failure branches below no longer cancel it
  // themselves.
  auto made = newClaudeClient(std::move(context), options);
  if (!made) {
    releaseCLIStart();
    logging::Error("{}: Failed to create client: {}", caller, made.error().message());
    markSessionError(*session, made.error().message());
    return base::Wrap(made.error(), "failed to create client");
  }
  if (auto connected = connectClaudeClient(*made); !connected) {
    logging::Error("{}: Failed to connect client: {}", caller, connected.error().message());
    // The client's context ends with the session's: an interruption or the end of the
    // session during the start cancels the connect, and has set the status itself ("idle"
    // or "ended"), which a "context canceled" error must not overwrite.
    const bool stopped = made->ctx->Done();
    // The context was checked before this call because dropping the client may itself end it, and
    // a genuine connection error would then look like an interruption.
    dropClient(*made);
    releaseCLIStart();
    if (!stopped) markSessionError(*session, connected.error().message());
    return base::Wrap(connected.error(), "failed to connect client");
  }
  // The session takes over the client before the permit is given back, so the start is complete by
  // the time another one may be admitted.
  adoptClient(*session, *made);
  releaseCLIStart();
  {
    // Records which trust decision this client was started under, so that the next prompt can
    // compare. It is also what stores the key of a session without a working directory, for which
    // prepareWorkspaceTrust returns early.
    std::lock_guard lock(session->mu);
    session->trust_key = trust_key;
  }
  return made->client;
}

// Sends a prompt made of blocks, such as text with images. It is always stored and numbered, and
// it has two destinations: Codex if the provider or stored model says so, otherwise the Claude
// CLI.
base::Status SessionManager::SendPromptWithContent(std::string_view session_id, const std::vector<ContentBlock>& blocks,
                                                   std::optional<std::string> user) {
  auto found = GetSession(session_id);
  if (!found) {
    logging::Error("SendPromptWithContent: Failed to get session: {}", found.error().message());
    return std::move(found).error();
  }
  std::shared_ptr<AgentSession> session = std::move(*found);
  const PromptTurnStart start = beginPromptTurn(*session, /*store=*/true);
  const auto& [sequence, options, stored_model, previous_status, previous_error] = start;
  renewPromptChannel(*session, " (WithContent)");

  // If the blocks cannot be encoded, the message is stored as an empty array and the prompt still
  // goes out with its real content.
  std::string stored = "[]";
  if (auto encoded = MarshalContentBlocks(blocks); encoded) {
    stored = std::move(*encoded);
  } else {
    logging::Error("Failed to marshal content for database: {}", encoded.error().message());
  }
  if (auto saved = saveMessageToDB(session->ID, sequence, "user", stored, "", std::nullopt, user, std::nullopt);
      !saved) {
    return refuseUnsavedPrompt(session, start, saved.error());
  }

  if (isCodexProvider(roadOptionText(options.Provider), stored_model)) {
    // One copy of the backend pointer serves both calls, so the inputs and their cleanup go to the
    // same backend that converted them, even if the seam is replaced in between.
    auto backends = promptBackends();
    auto inputs = backends->CodexInputsFromContent(blocks);
    if (!inputs) return std::move(inputs).error();
    logging::Info("🟢 Routing structured content to Codex provider path for session {}", session->ID);
    return backends->SendPromptCodexInputs(session, std::move(inputs->first), std::move(inputs->second), sequence);
  }
  // Uses the same order of precedence as sendPromptInternal: stored model, options, manager
  // default.
  std::string model;
  if (!stored_model.empty()) {
    model = stored_model;
  } else if (options.Model && !options.Model->empty()) {
    model = *options.Model;
  } else {
    model = config_.Model;
  }
  return sendClaudeContent(session, blocks, sequence, model, options);
}

// Takes the client decision first and builds options only if a new client is needed, unlike
// sendClaudeText. Slash commands, skills and memories play no part here; the system prompt is the
// session's own text or "code" plus the hint.
base::Status SessionManager::sendClaudeContent(const std::shared_ptr<AgentSession>& session,
                                               const std::vector<ContentBlock>& blocks, std::int64_t sequence,
                                               const std::string& model, const SessionOptions& options) {
  const std::string& id = session->ID;
  std::lock_guard serial(session->prompt_mu);
  const base::ContextPtr prompt_ctx = sessionContext(*session);
  std::string trust_key;
  pruneLegacySettingsPermissions(options);
  const workspacetrust::Status trust = prepareWorkspaceTrust(session, options, trust_key);

  std::shared_ptr<sdk::claude::Client> client = reusableClaudeClient(*session);
  std::string claude_session_id;
  bool replay_pending = false;
  {
    std::shared_lock lock(mu_);
    claude_session_id = session->ClaudeSessionID;
    replay_pending = session->Options.HistoryReplayPending.value_or(false);
  }
  // Fixed before a client is started, since afterwards the test for a missing client would no
  // longer hold.
  const bool want_replay = !client && claude_session_id.empty() && replay_pending;
  if (!client) {
    logging::Info("SendPromptWithContent: No client exists, initializing session first");
    SessionClient context = newClientContext(*session);
    auto o = types::NewClaudeAgentOptions();
    o->Model = model;
    o->PermissionMode = promptPermissionMode(options);
    o->Verbose = config_.Verbose;
    o->CanUseTool = createPermissionCallback(session, id, context.ctx);
    ApplySettingSourcesByTrust(*o, trust);
    o->SystemPrompt = withVornHint(
        options.SystemPrompt && !options.SystemPrompt->empty() ? *options.SystemPrompt : std::string("code"), id);
    if (auto finished = finishClaudeOptions(session, *o, options, claude_session_id); !finished) {
      // The context has not been handed over yet, so it has to be ended here; after the call
      // below, startPromptClient is responsible for it.
      context.cancel();
      return finished;
    }
    auto started = startPromptClient(session, std::move(context), o, trust_key, "SendPromptWithContent");
    if (!started) return started.error();
    client = std::move(*started);
  }

  std::string prefix;
  types::Json content = types::Json::array();
  // The history becomes a text block of its own ahead of the user's blocks: two blocks with a
  // non-empty prefix are sent as three. An empty prefix adds no block.
  if (want_replay) {
    prefix = promptBackends()->HistoryReplayPrefix(session, sequence);
    if (!prefix.empty()) content.push_back(ContentBlockForCLI(ContentBlock{.Type = "text", .Text = prefix}));
  }
  for (const auto& b : blocks) content.push_back(ContentBlockForCLI(b));
  logging::Info("SendPromptWithContent: Sending {} content blocks to Claude CLI", content.size());
  if (auto queried = client->QueryWithContent(sessionContext(*session), types::JsonValue(std::move(content)));
      !queried) {
    logging::Error("SendPromptWithContent: Failed to send query: {}", queried.error().message());
    // If the context has ended, an interruption or the end of the session caused the failure and
    // has set the status itself, so it is not overwritten with an error.
    if (!prompt_ctx->Done()) markSessionError(*session, queried.error().message());
    return base::Wrap(queried.error(), "failed to send query");
  }
  promptBackends()->CaptureModelSwitchContext(session, sequence, prefix, "text");
  // As on the text road, the captured pointer keeps the client alive while the reader collects the
  // answer.
  startSessionReader(session, client,
                     [client](const base::ContextPtr& ctx, const std::shared_ptr<sdk::claude::TurnConsumer>& hand) {
                       return client->ReceiveResponse(ctx, hand);
                     });
  logging::Info("SendPromptWithContent: query sent for session {}", id);
  return base::OkStatus();
}

}  // namespace rezaza::server::agents
