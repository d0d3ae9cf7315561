#include "automation/handover.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "database/handover_repository.h"
#include "engine/session_storage.h"
#include "logging/logger.h"
#include "agentsocket/privileged_actions.h"
#include "automation/session_automation_access.h"
#include "base/try.h"
#include "engine/session_manager.h"
#include "engine/stored_options.h"

namespace rezaza::server::agents {
namespace {

using Access = SessionAutomationAccess;

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kShortTokenChars = 16;

std::string_view trimSpace(std::string_view s) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string continuationPrompt(std::string_view note) {
  if (note.empty()) return "Please continue working on the tasks from the previous session.";
  return "I've received a handover from another session with the following context:\n\n" + std::string(note) +
         "\n\nPlease continue working on the tasks from this session.";
}

// The options as the handover record carries them: the stored form, whose provider key is
// sealed under the connector key (left out without one), never in clear.
base::json::Value recordOptionsJson(const SessionOptions& options, const connectors::ConnectorKey* key) {
  if (const std::string text = MarshalStoredOptions(options, key); !text.empty()) {
    if (auto v = base::json::Parse(text); v.ok()) return *std::move(v);
  }
  base::json::Value v = options;
  return v;
}

// The record's options; a sealed provider key is opened with the connector key.
base::Result<SessionOptions> recordOptions(const base::json::Value& data, const connectors::ConnectorKey* key) {
  const auto meta = data.find("session_metadata");
  if (meta == data.end() || !meta->is_object()) return SessionOptions{};
  const auto opts = meta->find("options");
  if (opts == meta->end() || opts->is_null()) return SessionOptions{};
  return UnmarshalStoredOptions(base::json::Dump(*opts), key);
}

std::string stringMember(const base::json::Value& data, std::string_view key) {
  const auto it = data.find(std::string(key));
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the settings that carry permissions count when a record is applied.
bool carriesPermissions(const SessionOptions& options) {
  SessionOptions only;
  only.PermissionMode = options.PermissionMode;
  only.AlwaysAllowRules = options.AlwaysAllowRules;
  only.DangerouslySkipPermissions = options.DangerouslySkipPermissions;
  only.AllowDangerouslySkipPermissions = options.AllowDangerouslySkipPermissions;
  return !PrivilegedSessionOptions(&only).empty();
}

void overlay(SessionOptions& options, const SessionOptions& config) {
  if (config.SystemPrompt) options.SystemPrompt = config.SystemPrompt;
  if (config.AgentName) options.AgentName = config.AgentName;
  if (config.WorkingDirectory) options.WorkingDirectory = config.WorkingDirectory;
  if (config.Model) options.Model = config.Model;
  if (config.Provider) options.Provider = config.Provider;
  if (config.MaxTokens) options.MaxTokens = config.MaxTokens;
  if (config.Temperature) options.Temperature = config.Temperature;
  if (config.DangerouslySkipPermissions) options.DangerouslySkipPermissions = config.DangerouslySkipPermissions;
  if (config.AllowDangerouslySkipPermissions) {
    options.AllowDangerouslySkipPermissions = config.AllowDangerouslySkipPermissions;
  }
  if (config.AlwaysAllowRules && !config.AlwaysAllowRules->empty()) options.AlwaysAllowRules = config.AlwaysAllowRules;
  // permission_mode and sandboxed never come from the configuration.
}

}  // namespace

base::Result<std::string> generateHandoverToken() {
  auto bytes = base::RandomBytes(kTokenBytes);
  if (!bytes.ok()) return base::Wrap(bytes.error(), "failed to generate random token");
  return base::Base64Encode(*bytes, base::Base64::kUrl);
}

std::string ShortHandoverToken(std::string_view token) {
  return std::string(token.substr(0, std::min(token.size(), kShortTokenChars))) + "...";
}

void StripPermissions(SessionOptions& options, bool keep_yolo, bool keep_rules) {
  if (!keep_yolo) {
    options.DangerouslySkipPermissions.reset();
    options.AllowDangerouslySkipPermissions.reset();
    if (options.PermissionMode && isBypassPermissionMode(*options.PermissionMode)) options.PermissionMode.reset();
  }
  if (!keep_rules) options.AlwaysAllowRules.reset();
}

bool IsOwnSessionRefusal(const base::Error& err) { return base::HasKind(err, kOwnSessionRefusalKind); }

Handovers::Handovers(SessionManager& manager, database::HandoverRepository& repo, HandoverPromptSender send_prompt)
    : manager_(manager), repo_(repo), send_prompt_(std::move(send_prompt)) {}

Handovers::~Handovers() { Close(); }

void Handovers::Close() { auto_starts_.Close(); }

base::Result<HandoverCreatedMessage> Handovers::CreateHandover(std::string_view session_id, HandoverOptions options) {
  const std::optional<Session> live = Access::LiveRecord(manager_, session_id);

  SessionStorage* storage = manager_.Storage();
  if (storage == nullptr) return base::Error("failed to load session: no session store");
  auto row = storage->GetSession(session_id);
  if (!row.ok()) return base::Wrap(row.error(), "failed to load session");
  const auto key = Access::ConnectorKey(manager_);

  Session record;
  record.ID = row->ID;
  record.CreatedAt = row->CreatedAt;
  record.UpdatedAt = row->UpdatedAt;
  record.Status = row->Status;
  if (!row->OptionsJSON.empty()) {
    auto decoded = UnmarshalStoredOptions(row->OptionsJSON, key.get());
    if (decoded.ok()) {
      record.Options = *std::move(decoded);
    } else {
      logging::Warning("Failed to parse session options: {}", decoded.error().message());
    }
  }
  record.MessageCount = row->MessageCount;
  record.CostUSD = row->CostUSD;
  record.NumTurns = row->NumTurns;
  record.DurationMS = row->DurationMS;
  record.ModelName = row->ModelName;
  record.ClaudeSessionID = row->ClaudeSessionID;
  record.GitBranch = row->GitBranch;
  record.ParentSessionID = row->ParentSessionID;
  record.ContextSummary = row->ContextSummary;
  record.Provider = row->Provider;
  record.ProjectID = row->ProjectID;

  const base::Time now = base::Time::Now();
  std::string working_directory, git_branch, provider;
  if (options.IncludeContext || options.IncludeWorkingDir) {
    working_directory = record.Options.WorkingDirectory.value_or("");
    git_branch = row->GitBranch;
    provider = row->Provider;
  }

  base::json::Value messages = base::json::Value::array();
  if (options.IncludeMessages) {
    const std::int64_t limit =
        options.MessageLimit && *options.MessageLimit > 0 ? *options.MessageLimit : kDefaultHandoverMessageLimit;
    auto page = storage->GetMessages(session_id, limit, 0);
    if (page.ok()) {
      if (page->second) logging::Info("Handover includes {} messages (more available)", page->first.size());
      for (const MessageRecord& m : page->first) messages.push_back(m);
    } else {
      logging::Warning("Failed to load messages for handover: {}", page.error().message());
    }
  }

  StripPermissions(record.Options, options.PreserveYOLOMode, options.PreserveAlwaysAllowRules);

  base::json::Value meta = record;
  meta["options"] = recordOptionsJson(record.Options, key.get());
  base::json::Value data = base::json::Value::object();
  data["source_session_id"] = std::string(session_id);
  data["session_metadata"] = std::move(meta);
  if (!messages.empty()) data["messages"] = messages;
  if (!working_directory.empty()) data["working_directory"] = working_directory;
  if (!git_branch.empty()) data["git_branch"] = git_branch;
  if (!provider.empty()) data["provider"] = provider;
  if (!options.HandoverNote.empty()) data["handover_note"] = options.HandoverNote;
  data["created_at"] = base::FormatRFC3339Nano(now);

  auto text = base::json::Marshal(data);
  if (!text.ok()) return base::Wrap(text.error(), "failed to serialize handover data");
  auto token = generateHandoverToken();
  if (!token.ok()) return base::Wrap(token.error(), "failed to generate handover token");
  const std::int64_t minutes = options.ExpirationMinutes && *options.ExpirationMinutes > 0
                                   ? *options.ExpirationMinutes
                                   : kDefaultHandoverMinutes;
  const base::Time expires = now.Add(std::chrono::minutes(minutes));

  database::AgentHandover row_out;
  row_out.HandoverToken = *token;
  row_out.SourceSessionID = std::string(session_id);
  row_out.TargetSessionID = options.TargetSessionID;
  row_out.HandoverData = *text;
  row_out.HandoverNote = options.HandoverNote;
  row_out.ExpiresAt = expires;
  if (auto st = repo_.CreateHandover(row_out); !st.ok()) return base::Wrap(st.error(), "failed to save handover");

  HandoverCreatedMessage reply;
  reply.HandoverToken = *token;
  reply.SourceSessionID = std::string(session_id);
  reply.CreatedAt = base::Time::Now();
  reply.ExpiresAt = expires;
  reply.Context.WorkingDirectory = working_directory;
  reply.Context.GitBranch = git_branch;
  reply.Context.MessageCount = static_cast<std::int64_t>(messages.size());
  if (live) reply.Context.LastActivity = live->UpdatedAt;
  reply.PermissionsCarried = options.PreserveYOLOMode || options.PreserveAlwaysAllowRules;
  logging::Info("Created handover {} for session {} (expires: {})", ShortHandoverToken(*token), session_id,
                base::FormatRFC3339(expires));
  return reply;
}

base::Result<HandoverAcceptedMessage> Handovers::applyHandover(const AcceptHandoverRequest& request) {
  auto row = repo_.GetHandoverByToken(request.Token);
  if (!row.ok()) return base::Wrap(row.error(), "handover not found");
  if (row->ConsumedAt) return base::Error("handover already consumed");
  if (row->ExpiresAt.Before(base::Time::Now())) return base::Error("handover expired");
  auto parsed = base::json::Parse(row->HandoverData);
  if (!parsed.ok()) return base::Wrap(parsed.error(), "failed to parse handover data");
  base::json::Value data = *std::move(parsed);
  if (!data.is_object()) return base::Error("failed to parse handover data: not a JSON object");

  const auto key = Access::ConnectorKey(manager_);
  auto options = recordOptions(data, key.get());
  if (!options.ok()) return base::Wrap(options.error(), "failed to parse handover data");
  SessionOptions record_options = *std::move(options);

  std::string replacement;
  if (!request.KeepPermissions && carriesPermissions(record_options)) {
    logging::Warning("🛑 Handover {} carries permission settings; the acceptor did not keep them — dropped",
                     ShortHandoverToken(request.Token));
    StripPermissions(record_options, false, false);
    data["session_metadata"]["options"] = recordOptionsJson(record_options, key.get());
    if (auto text = base::json::Marshal(data); text.ok()) replacement = *std::move(text);
  }

  const bool existing = request.ExistingSessionID.has_value();
  const std::string target = existing ? *request.ExistingSessionID : base::NewUUID();
  if (existing && !Access::LiveRecord(manager_, target)) return base::Error("target session not found");

  if (auto st = repo_.ClaimHandover(request.Token, replacement); !st.ok()) return st.error();

  const std::string source = stringMember(data, "source_session_id");
  const std::string note = stringMember(data, "handover_note");
  if (existing) {
    if (!Access::LiveRecord(manager_, target)) return base::Error("target session not found");
  } else {
    SessionOptions session_options = record_options;
    if (request.NewSessionConfig) overlay(session_options, *request.NewSessionConfig);
    if (request.CarryAutoHandoffChain && request.NewSessionConfig) {
      session_options.AutoHandoffChainDepth = request.NewSessionConfig->AutoHandoffChainDepth;
      session_options.AutoHandoffDeadline = request.NewSessionConfig->AutoHandoffDeadline;
      session_options.AutoHandoffMaxMinutes = request.NewSessionConfig->AutoHandoffMaxMinutes;
    }
    if (base::IsValidUUID(source)) {
      session_options.ParentSessionID = source;
      session_options.ContextSummary = note;
    }
    auto created = manager_.CreateSession(target, session_options);
    if (!created.ok()) return base::Wrap(created.error(), "failed to create session");

    std::optional<std::string> owner = request.Owner;
    if (!owner && manager_.Storage() != nullptr && !source.empty()) {
      if (auto src = manager_.Storage()->GetSession(source); src.ok()) owner = src->OwnerUserID;
    }
    if (owner && !owner->empty()) {
      if (auto st = manager_.SetSessionOwner(target, owner); !st.ok()) {
        logging::Warning("Failed to record the owner of handover session {}: {}", target, st.error().message());
      }
    }
  }

  if (auto st = repo_.ConsumeHandover(request.Token, target); !st.ok()) {
    logging::Warning("Failed to record the session that consumed handover: {}", st.error().message());
  }

  std::int64_t imported = 0;
  if (!existing) {
    if (const auto m = data.find("messages"); m != data.end() && m->is_array()) {
      imported = static_cast<std::int64_t>(m->size());
    }
    if (imported != 0) logging::Info("Handover includes {} messages (import functionality pending)", imported);
  }

  HandoverAcceptedMessage reply;
  reply.SessionID = target;
  reply.MessagesImported = imported;
  reply.ContextRestored = {stringMember(data, "working_directory"), stringMember(data, "git_branch"),
                           stringMember(data, "provider")};
  if (auto copy = Access::LiveRecord(manager_, target)) reply.SessionRecord = *std::move(copy);
  logging::Info("Applied handover {} to session {} (imported {} messages)", ShortHandoverToken(request.Token), target,
                imported);

  if (request.AutoStart && !existing) {
    logging::Info("🚀 Auto-starting agent for session {}", target);
    if (Access::SetStatus(manager_, target, kSessionStatusProcessing)) {
      reply.SessionRecord.Status = std::string(kSessionStatusProcessing);
    }
    std::string prompt = request.InitialPrompt.empty() ? continuationPrompt(note) : request.InitialPrompt;
    HandoverPromptSender send = send_prompt_;
    const bool started = auto_starts_.Spawn([send = std::move(send), target, prompt = std::move(prompt)](
                                                const base::ContextPtr&) {
      base::Status st = send ? send(target, prompt) : base::Status(base::Error("no prompt road"));
      if (!st.ok()) {
        logging::Error("Failed to auto-start agent: {}", st.error().message());
      } else {
        logging::Info("✅ Agent auto-started successfully for session {}", target);
      }
    });
    if (!started) {
      logging::Error("Failed to auto-start agent: the program is shutting down or too busy");
      if (Access::SetStatus(manager_, target, kSessionStatusIdle)) {
        reply.SessionRecord.Status = std::string(kSessionStatusIdle);
      }
    }
  }
  return reply;
}

base::Result<HandoverCreatedMessage> Handovers::CreateHandoverFor(bool signed_in, HandoverOptions options,
                                                                  std::string_view session_id) {
  if (!signed_in && (options.PreserveYOLOMode || options.PreserveAlwaysAllowRules)) {
    logging::Warning("🛑 Handover of {}: permission carry-over requested without a signed-in user — not carried",
                     session_id);
    options.PreserveYOLOMode = false;
    options.PreserveAlwaysAllowRules = false;
  }
  return CreateHandover(session_id, std::move(options));
}

base::Result<HandoverAcceptedMessage> Handovers::AcceptHandoverFor(bool signed_in, AcceptHandoverRequest request) {
  if (signed_in) return applyHandover(request);
  if (request.KeepPermissions) {
    logging::Warning("🛑 Handover accept: keep_permissions requested without a signed-in user — not kept");
  }
  if (request.NewSessionConfig) StripPermissions(*request.NewSessionConfig, false, false);
  auto idle = RZ_TRY(applyHandoverIdle(std::move(request), "an API-key client"));
  return std::move(idle.Reply);
}

base::Result<Handovers::IdleAcceptance> Handovers::applyHandoverIdle(AcceptHandoverRequest request,
                                                                     std::string_view proposer) {
  const bool auto_start = request.AutoStart;
  const std::string initial = std::move(request.InitialPrompt);
  request.AutoStart = false;
  request.InitialPrompt.clear();
  request.KeepPermissions = false;
  const bool existing = request.ExistingSessionID.has_value();

  IdleAcceptance out{RZ_TRY(applyHandover(request)), ""};
  std::string proposal(trimSpace(initial));
  if (proposal.empty() && auto_start && !existing) {
    proposal = continuationPrompt(out.Reply.SessionRecord.Options.ContextSummary.value_or(""));
  }
  if (proposal.empty()) return out;
  recordPendingHandoverPrompt(proposal, proposer, out.Reply.SessionID);
  out.PendingPrompt = std::move(proposal);
  return out;
}

void Handovers::recordPendingHandoverPrompt(std::string_view prompt, std::string_view proposer,
                                            std::string_view session_id) {
  std::string text = "📨 Handover prompt waiting for you (proposed by " + std::string(proposer) + ", not sent). " +
                     "Review it, and send it yourself if you want this session to start:\n\n" + std::string(prompt);
  const std::optional<Session> copy = Access::BumpMessageCount(manager_, session_id);
  if (!copy) {
    logging::Warning("Pending handover prompt for unknown session {}", session_id);
    return;
  }
  if (auto st = Access::SaveSystemMessage(manager_, session_id, copy->MessageCount, std::move(text)); !st.ok()) {
    logging::Warning("Failed to save pending handover prompt for {}: {}", session_id, st.error().message());
    return;
  }
  if (auto st = Access::UpdateInDB(manager_, *copy); !st.ok()) {
    logging::Warning("Failed to update session {} after pending handover prompt: {}", session_id,
                     st.error().message());
  }
  Access::BroadcastUpdate(manager_, session_id);
}

base::Result<HandoverCreatedMessage> Handovers::CreateHandoverForAgent(std::string_view requested_session_id,
                                                                       std::optional<std::int64_t> message_limit,
                                                                       std::optional<std::int64_t> expiration_minutes,
                                                                       std::string note,
                                                                       std::string_view caller_session_id) {
  if (!requested_session_id.empty()) {
    auto requested = base::ParseUUID(requested_session_id);
    if (!requested.ok()) return base::Error("invalid session_id");
    if (*requested != caller_session_id) {
      logging::Warning("🛑 Session {} tried to create a handover of session {}", caller_session_id, *requested);
      return base::Error::OfKind(kOwnSessionRefusalKind, "an agent can only create a handover of its own session");
    }
  }
  HandoverOptions options;
  options.IncludeMessages = true;
  options.IncludeContext = true;
  options.IncludeWorkingDir = true;
  if (message_limit && *message_limit > 0) options.MessageLimit = std::min(*message_limit, kMaxAgentHandoverMessages);
  if (expiration_minutes && *expiration_minutes > 0) {
    options.ExpirationMinutes = std::min(*expiration_minutes, kMaxAgentHandoverMinutes);
  }
  options.HandoverNote = std::move(note);
  return CreateHandover(caller_session_id, std::move(options));
}

base::Result<AgentHandoverAccepted> Handovers::AcceptHandoverForAgent(std::string token, bool auto_start,
                                                                     std::string initial_prompt,
                                                                     std::string_view caller_session_id) {
  AcceptHandoverRequest request;
  request.Token = std::move(token);
  request.AutoStart = auto_start;
  request.InitialPrompt = std::move(initial_prompt);
  auto idle = RZ_TRY(applyHandoverIdle(std::move(request), "session " + std::string(caller_session_id)));
  AgentHandoverAccepted out;
  out.Accepted = std::move(idle.Reply);
  out.PendingPrompt = std::move(idle.PendingPrompt);
  out.Note = out.PendingPrompt.empty()
                 ? "The new session was created idle. Nothing was sent to it: the user reviews and starts it in Rezaza."
                 : "The new session was created idle. The proposed first prompt was NOT sent; it is shown in the new "
                   "session for the user to review and send.";
  return out;
}

}  // namespace rezaza::server::agents
