// Model switching and stale tool sets of live sessions, and the folder of a session's git
// view.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/try.h"
#include "database/migrations/catalogue.h"
#include "engine/agent_session.h"
#include "engine/model_switch.h"
#include "engine/session_manager.h"
#include "engine/sqlite_session_storage.h"
#include "logging/logger.h"
#include "sdk/claude/client.h"

namespace rezaza::server::agents {

// Returns a copy made under the shared lock, so the caller can read it after the lock is gone. The
// cast keeps only the Session part and leaves the live session's client and mutexes out.
base::Result<Session> SessionManager::GetSessionRecord(std::string_view session_id) {
  std::shared_lock lock(mu_);
  auto session = RZ_TRY(getSessionLocked(session_id));
  return static_cast<const Session&>(*session);
}

// The first folder that is set wins: the workspace's, then the worktree, then the plain working
// directory. A session with none of them yields an empty string as a success; an error comes only
// from the session lookup.
base::Result<std::string> SessionManager::SessionGitDirectory(std::string_view session_id) {
  std::shared_lock lock(mu_);
  auto session = RZ_TRY(getSessionLocked(session_id));
  const SessionOptions& o = session->Options;
  if (o.Workspace && !o.Workspace->WorkingDirectory.empty()) return o.Workspace->WorkingDirectory;
  if (!session->WorktreePath.empty()) return session->WorktreePath;
  if (o.WorkingDirectory) return *o.WorkingDirectory;
  return std::string();
}

namespace {

constexpr std::string_view kSwitchBlank = " \t\n\v\f\r";

std::string trimSwitchText(std::string_view s) {
  const auto first = s.find_first_not_of(kSwitchBlank);
  if (first == std::string_view::npos) return "";
  // For " \tabc " first is 2 and the last non-blank is 4, so the length is 4 - 2 + 1 = 3.
  return std::string(s.substr(first, s.find_last_not_of(kSwitchBlank) - first + 1));
}

// The history mode of a switch from one path to another.
std::string_view historyModeFor(ExecutionPath previous, ExecutionPath next, const Session& record) {
  // The direct path is tested first, so it gives rebuilt history whatever the session ran on
  // before.
  if (next == kPathDirect) return kHistoryRebuilt;
  if (next == kPathCodex) {
    // Resuming needs both the same path as before and a stored, non-empty id. Codex to Codex with
    // a thread id resumes; Claude SDK to Codex replays even if an old thread id is present.
    const bool thread = record.Options.CodexThreadID && !record.Options.CodexThreadID->empty();
    return previous == kPathCodex && thread ? kHistoryResumed : kHistoryReplayed;
  }
  return previous == kPathClaudeSDK && !record.ClaudeSessionID.empty() ? kHistoryResumed : kHistoryReplayed;
}

// The base URL the provider catalogue gives `provider`; "" for none.
std::string catalogueBaseURL(std::string_view provider) {
  auto catalogue = database::migrations::LoadProviderCatalogue();
  // A catalogue that fails to load looks like a provider without an entry: the switch goes on
  // without a catalogue URL.
  if (!catalogue) return "";
  for (const auto& p : *catalogue) {
    if (p.ID == provider) return p.BaseURL;
  }
  return "";
}

}  // namespace

// Checks the request, builds the switched record as a copy, stores it, and only then puts it into
// the live session. The old client is closed and the change announced after the locks are
// released.
base::Result<SessionModelChangedMessage> SessionManager::ChangeSessionModel(std::string_view session_id,
                                                                            std::string provider, std::string model,
                                                                            std::optional<std::string> base_url) {
  provider = trimSwitchText(provider);
  model = trimSwitchText(model);
  if (provider.empty()) return base::Error("provider is required");
  if (model.empty()) return base::Error("model is required");

  // The session's state writes wait for the switch (their lock comes before the manager's),
  // so none of them can write an older record over the switched one.
  auto found = RZ_TRY(GetSession(session_id));
  std::unique_lock state_writes(found->db_write_mu);

  std::shared_ptr<AgentSession> session;
  Session next;
  std::string previous_provider, previous_model, message_id, notice;
  ExecutionPath previous_path, next_path;
  std::string_view mode = kHistoryNone;
  std::shared_ptr<sdk::claude::Client> old_client;
  base::CancelFunc old_cancel;
  {
    std::unique_lock lock(mu_);
    session = RZ_TRY(getSessionLocked(session_id));
    if (session != found) return SessionNotFoundError(session_id);  // ended and made anew meanwhile
    if (session->Status == kSessionStatusEnded) return base::Error("session has ended");
    if (session->Status == kSessionStatusProcessing) {
      return base::Error(
          "session is processing a prompt - interrupt it or wait for the turn to finish before switching models");
    }
    const Session& current = *session;
    // The effective old names are worked out by fallback, so a session that never stored a model
    // compares by the configured default. Asking for that same default is then refused as no
    // change.
    previous_provider = !current.Provider.empty() ? current.Provider : current.Options.Provider.value_or("");
    previous_model = current.ModelName;
    if (previous_model.empty()) previous_model = current.Options.Model.value_or("");
    if (previous_model.empty()) previous_model = config_.Model;
    if (previous_provider == provider && previous_model == model) {
      return base::Error(fmt::format("session already uses {}/{}", provider, model));
    }
    previous_path = resolveExecutionPath(current);

    // From here on only the copy changes, so each refusal below leaves the live session as it was.
    next = current;
    next.ModelName = model;
    next.Options.Model = model;
    next.Provider = provider;
    next.Options.Provider = provider;
    const bool provider_changed = provider != previous_provider;
    // The old key and URL belong to the old provider. A change of model alone keeps both.
    if (provider_changed) {
      next.Options.BaseURL.reset();
      next.Options.APIKey.reset();
    }
    // A given URL wins even when the provider stays the same; a blank one counts as not given.
    if (const std::string given = trimSwitchText(base_url.value_or("")); !given.empty()) {
      next.Options.BaseURL = given;
    } else if (provider_changed) {
      if (std::string url = catalogueBaseURL(provider); !url.empty()) next.Options.BaseURL = std::move(url);
    }
    next_path = resolveExecutionPath(next);
    if (next_path == kPathDirect && next.Options.Sandboxed.value_or(false)) {
      return base::Error(std::string(kSandboxDirectRefusal));
    }
    mode = historyModeFor(previous_path, next_path, next);
    // A conversation id is kept only while the session stays on its path, so a later return finds
    // no outdated one.
    if (previous_path == kPathClaudeSDK && next_path != kPathClaudeSDK) next.ClaudeSessionID.clear();
    if (previous_path == kPathCodex && next_path != kPathCodex) next.Options.CodexThreadID.reset();
    next.Options.HistoryReplayPending.reset();
    if (mode == kHistoryReplayed) {
      // Tested before the switch notice is counted below; otherwise an empty session would have a
      // count of 1 and ask for a replay of nothing but that notice.
      if (next.MessageCount > 0) {
        next.Options.HistoryReplayPending = true;
      } else {
        mode = kHistoryNone;
      }
    }
    notice = fmt::format("{}{}/{} \xE2\x86\x92 {}/{}", kModelSwitchPrefix, previous_provider, previous_model,
                         provider, model);
    // The notice takes the next sequence number: with 6 messages before, it is number 7, which the
    // reply also reports.
    ++next.MessageCount;
    next.UpdatedAt = base::Time::Now();
    // Stored before the live record changes, so a failed store leaves memory and client untouched.
    // The manager's lock is still held, so the status checked above cannot turn to processing
    // meanwhile.
    auto persisted = persistModelSwitch(next, notice, mode);
    if (!persisted) return base::Wrap(persisted.error(), "failed to persist model change");
    message_id = std::move(*persisted);

    // Assigns only the Session part; the live object's client, locks and flags stay in place.
    static_cast<Session&>(*session) = next;
    // The old client is only taken out here: closing it waits for its CLI to end, which no
    // lock of the manager may wait for.
    std::lock_guard client_lock(session->mu);
    if (session->client) {
      logging::Info("Closing Claude client for session {} after model switch", session->ID);
      // With the client taken out under the session's mutex, runSessionReader no longer finds it
      // there when the stream ends, and so does not treat the close as a CLI that died.
      old_client = std::exchange(session->client, nullptr);
      old_cancel = std::exchange(session->client_cancel, base::CancelFunc());
      session->client_ctx.reset();
    }
  }
  // Released before the close, so the session's state writes need not wait for the CLI to end as
  // well.
  state_writes.unlock();
  if (old_client) {
    old_cancel();
    (void)old_client->Close(base::Background());
    old_client.reset();
  }

  // Reads the local copy, because the live record may change again once the manager's lock is
  // released.
  previewModelSwitchContext(session->ID, mode, next.MessageCount + 1, message_id);
  logging::Info("🔀 Session {} switched {}/{} ({}) → {}/{} ({}), history={}", session->ID, previous_provider,
                previous_model, previous_path, provider, model, next_path, mode);
  broadcastSessionUpdate(session);

  SessionModelChangedMessage reply;
  reply.MessageID = message_id;
  reply.Sequence = next.MessageCount;
  reply.SessionID = session->ID;
  reply.Provider = provider;
  reply.Model = model;
  reply.PreviousProvider = previous_provider;
  reply.PreviousModel = previous_model;
  reply.HistoryMode = std::string(mode);
  reply.Message = switchMessage(provider, model, mode);
  return reply;
}

// Only sets flags and leaves a running turn alone. Both paths are marked, whichever one the
// session uses now. The shared pointer keeps the session alive after the lock is dropped.
base::Status SessionManager::MarkSessionToolsStale(std::string_view session_id) {
  std::shared_ptr<AgentSession> session;
  {
    std::shared_lock lock(mu_);
    session = RZ_TRY(getSessionLocked(session_id));
  }
  session->claude_tools_stale.store(true);
  session->direct_tools_stale.store(true);
  logging::Info("🔌 vorn tools changed for session {} — runtime will reload tools on the next prompt", session->ID);
  return base::OkStatus();
}

}  // namespace rezaza::server::agents
