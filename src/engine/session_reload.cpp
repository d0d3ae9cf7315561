// Agent CLI clients of a session (made, connected and dropped), the two reloads of a live
// session's client, and the folder-trust and settings steps of an option assembly.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/try.h"
#include "database/database.h"
#include "database/repository.h"
#include "engine/agent_session.h"
#include "engine/sandbox_preferences.h"
#include "logging/logger.h"
#include "engine/cli_options.h"
#include "policy/sandbox_settings.h"
#include "engine/session_manager.h"
#include "policy/trust_database.h"
#include "sdk/claude/client.h"
#include "workspacetrust/checker.h"
#include "workspacetrust/scanner.h"

// POSIX leaves this declaration to the program. It has to sit at global scope, since inside the
// namespace below it would name a different variable.
extern char** environ;

namespace rezaza::server::agents {

namespace {

namespace types = sdk::claude::types;

// The pause between interrupting a session and starting its new client.
constexpr std::chrono::milliseconds kReloadRestartDelay{500};

// Copies the KEY=VALUE strings up to the null pointer that ends the block. A null environ gives an
// empty list.
std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

// Affects clients made afterwards: newClaudeClient puts a non-empty path over the options' own
// CLIPath.
void SessionManager::SetCLIPathForTesting(std::string path) { cli_path_for_testing_ = std::move(path); }

// Builds the checker on first use; call_once makes concurrent first callers wait for the same
// instance. The reference points into trust_, so it must not outlive the manager. Without a valid
// database the checker gets a null store.
workspacetrust::Checker& SessionManager::trustChecker() {
  std::call_once(trust_once_, [this] {
    std::shared_ptr<workspacetrust::TrustDatabase> db;
    if (db_.valid()) db = NewPoolTrustDatabase(db_);
    std::vector<std::string> own = workspacetrust::DefaultRezazaBinaries();
    if (std::string installed = findRezazaBinaryPath(); !installed.empty()) own.push_back(std::move(installed));
    trust_ = std::make_unique<workspacetrust::Checker>(std::move(db), workspacetrust::Options{.RezazaBinaries = own});
  });
  return *trust_;
}

// A session without a folder has nothing to judge and reports kNoConfig, which the reload below
// treats as allowed to load, like kTrusted.
workspacetrust::Status SessionManager::workspaceTrustForOptions(const SessionOptions& options) {
  if (!options.WorkingDirectory || options.WorkingDirectory->empty()) return workspacetrust::Status::kNoConfig;
  return trustChecker().Decide(*options.WorkingDirectory).status;
}

// Reads options.SettingSources, so ApplySettingSourcesByTrust has to run first. Options are
// changed only at the very end, so a refusal or a failed build leaves them as they were.
base::Status SessionManager::applyClaudeSessionSettings(types::ClaudeAgentOptions& options,
                                                        const SessionOptions& session_options) {
  std::string home;
  if (auto found = base::HomeDir(); found) home = *found;
  std::string wd = session_options.WorkingDirectory.value_or("");
  const auto first = wd.find_first_not_of(" \t\r\n\v\f");
  // Trims both ends: for "  /a b \n" first is 2 and the last kept index is 5, so substr(2, 4)
  // gives "/a b". A blank path becomes empty.
  wd = first == std::string::npos ? std::string() : wd.substr(first, wd.find_last_not_of(" \t\r\n\v\f") - first + 1);
  const bool sandboxed = session_options.Sandboxed.value_or(false);
  std::vector<std::string> allowlist;
  std::vector<std::string> hook_scripts;
  if (sandboxed) {
    const auto& sources = options.SettingSources;
    // An empty source list counts as loading the project's settings. With only "user" listed, the
    // folder's overrides are not loaded and so do not block the session.
    const bool loads_project = sources.empty() || std::find(sources.begin(), sources.end(), "project") != sources.end() ||
                               std::find(sources.begin(), sources.end(), "local") != sources.end();
    if (const auto overrides = projectSandboxOverrides(wd); !overrides.empty() && loads_project) {
      std::string joined;
      for (const auto& o : overrides) joined += (joined.empty() ? "" : ", ") + o;
      return base::Error(fmt::format(
          "this project's Claude settings change the sandbox ({}), which would widen a sandboxed session — remove "
          "those keys or start an unsandboxed session",
          joined));
    }
    allowlist = SandboxPreferencesNow().AllowedDomains;
    if (!wd.empty()) {
      // The scripts the folder's configuration runs (its hooks among them) are protected like
      // the configuration itself; the trust checker has scanned them already.
      if (const auto decision = trustChecker().Decide(wd); decision.inventory) {
        for (const auto& script : decision.inventory->Scripts) hook_scripts.push_back(script.Path);
      }
    }
  }
  std::string settings;
  // The builder reports failure by throwing; callers here test a returned status, so the exception
  // is converted.
  try {
    settings = buildClaudeSessionSettings(home, wd, sandboxed, allowlist, hook_scripts);
  } catch (const std::exception& e) {
    return base::Wrap(base::Error(e.what()), "failed to build session settings");
  }
  if (sandboxed) {
    logging::Info("🧱 Sandboxed session: Bash sandbox on, {} egress domains allowed", allowlist.size());
  }
  options.Settings = std::move(settings);
  return base::OkStatus();
}

// The client's context is derived from the session's, so cancelling the session also ends the
// client, while out.cancel ends this client alone.
SessionClient SessionManager::newClientContext(const AgentSession& session) {
  SessionClient out;
  std::tie(out.ctx, out.cancel) = base::WithCancel(sessionContext(session));
  return out;
}

// Takes the context by value and owns it: on failure it is cancelled here, so the caller has
// nothing to clean up. On success the client is made but not yet connected.
base::Result<SessionClient> SessionManager::newClaudeClient(SessionClient out,
                                                            const std::shared_ptr<types::ClaudeAgentOptions>& options) {
  ApplyGitSafetyEnv(*options, processEnvironment());
  if (!cli_path_for_testing_.empty()) options->CLIPath = cli_path_for_testing_;
  auto made = sdk::claude::NewClient(out.ctx, options);
  if (!made) {
    out.cancel();
    return made.error();
  }
  out.client = std::move(*made);
  return out;
}

base::Status SessionManager::connectClaudeClient(const SessionClient& client) {
  return client.client->Connect(client.ctx);
}

// Swaps client, cancel function and context together under session.mu, so no reader holding it
// sees a mixed set. Cancelling and closing the former client wait until the lock is released.
void SessionManager::adoptClient(AgentSession& session, const SessionClient& client) {
  base::CancelFunc previous;
  std::shared_ptr<sdk::claude::Client> replaced;
  {
    std::lock_guard lock(session.mu);
    replaced = std::exchange(session.client, client.client);
    previous = std::exchange(session.client_cancel, client.cancel);
    session.client_ctx = client.ctx;
  }
  // Adopting the client already installed must not cancel or close it.
  if (replaced != client.client) {
    previous();
    if (replaced) (void)replaced->Close(base::Background());
  }
}

// For a client that was never adopted, such as one whose connection failed. Close gets a
// background context because the client's own has just been cancelled.
void SessionManager::dropClient(const SessionClient& client) {
  client.cancel();
  if (client.client) (void)client.client->Close(base::Background());
}

// The identity check keeps a late exit of a replaced client from cancelling the context of its
// successor.
void SessionManager::clientExited(AgentSession& session, const std::shared_ptr<sdk::claude::Client>& client) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(session.mu);
    if (session.client == client) cancel = session.client_cancel;
  }
  cancel();
}

// Takes over just the two skip-permission flags from wanted, and only when present; its other
// fields are ignored. The order is: change and store the options, interrupt, build and connect a
// new client, then swap it in.
base::Status SessionManager::ReloadSessionWithOptions(std::string_view session_id, const SessionOptions& wanted) {
  std::shared_ptr<AgentSession> session;
  SessionOptions changed;
  Session copy;
  {
    std::unique_lock lock(mu_);
    session = RZ_TRY(getSessionLocked(session_id));
    logging::Info("🔄 Reloading session {} with new options", session->ID);
    changed = session->Options;
    if (wanted.DangerouslySkipPermissions) {
      changed.DangerouslySkipPermissions = wanted.DangerouslySkipPermissions;
      logging::Info("  → DangerouslySkipPermissions: {}", *wanted.DangerouslySkipPermissions);
    }
    if (wanted.AllowDangerouslySkipPermissions) {
      changed.AllowDangerouslySkipPermissions = wanted.AllowDangerouslySkipPermissions;
      logging::Info("  → AllowDangerouslySkipPermissions: {}", *wanted.AllowDangerouslySkipPermissions);
    }
    session->Options = changed;
    session->UpdatedAt = base::Time::Now();
    // Copies only the record part of the live session, so the database write can run without
    // holding mu_.
    copy = static_cast<const Session&>(*session);
  }
  if (auto stored = updateSessionInDB(copy); !stored) {
    logging::Error("Failed to update session in database: {}", stored.error().message());
    return base::Wrap(stored.error(), "failed to update session in database");
  }
  logging::Info("💾 Session options updated in database");
  logging::Info("⏸️  Interrupting current session...");
  // A failed interrupt is only logged, and the reload goes on with the new client.
  if (auto interrupted = InterruptSession(session->ID); !interrupted) {
    logging::Warning("Failed to interrupt session: {}", interrupted.error().message());
  }
  std::this_thread::sleep_for(kReloadRestartDelay);

  // Locks mu_ itself, so it must not be called while this function holds that lock.
  auto fail = [&](const std::string& message, base::Error err) -> base::Status {
    std::unique_lock lock(mu_);
    session->Status = std::string(kSessionStatusError);
    session->ErrorMessage = message;
    return err;
  };
  auto options = buildSDKOptions(changed, session->ID, copy.ModelName);
  // The key the new client runs under, so that the next prompt keeps it unless the folder's
  // trust changes again.
  std::string trust_key = "load:";
  workspacetrust::Status trust = workspacetrust::Status::kNoConfig;
  if (changed.WorkingDirectory && !changed.WorkingDirectory->empty()) {
    const auto decision = trustChecker().Decide(*changed.WorkingDirectory);
    trust = decision.status;
    // A trusted folder with fingerprint "ab12" gives "load:ab12", and an untrusted one
    // "skip:ab12", so a change of either verdict or content changes the key.
    const bool loads = trust == workspacetrust::Status::kNoConfig || trust == workspacetrust::Status::kTrusted;
    trust_key = std::string(loads ? "load:" : "skip:") + (decision.inventory ? decision.inventory->Fingerprint : "");
  }
  ApplySettingSourcesByTrust(*options, trust);
  if (auto applied = applyClaudeSessionSettings(*options, changed); !applied) {
    return fail(applied.error().message(), applied.error());
  }
  std::string resume;
  {
    std::shared_lock lock(mu_);
    // Read again here rather than taken from copy, since the id may have changed during the
    // interrupt and the pause.
    resume = session->ClaudeSessionID;
  }
  if (!resume.empty()) {
    options->Resume = resume;
    logging::Info("🚀 Restarting session with --resume {}", resume);
  }
  options->Verbose = config_.Verbose;
  SessionClient context = newClientContext(*session);
  // Must come before context is moved into newClaudeClient, as the callback needs its ctx.
  options->CanUseTool = createPermissionCallback(session, session->ID, context.ctx);

  auto client = newClaudeClient(std::move(context), options);
  if (!client) {
    logging::Error("Failed to create new agent: {}", client.error().message());
    return fail(fmt::format("Failed to reload session: {}", client.error().message()), client.error());
  }
  if (auto connected = connectClaudeClient(*client); !connected) {
    logging::Error("Failed to connect agent: {}", connected.error().message());
    dropClient(*client);
    return fail(fmt::format("Failed to connect: {}", connected.error().message()), connected.error());
  }
  logging::Info("✅ Session reloaded successfully");
  // Adopted only once connected, so the failure paths above leave session.client alone.
  adoptClient(*session, *client);
  {
    std::lock_guard lock(session->mu);
    session->trust_key = trust_key;
  }
  std::unique_lock lock(mu_);
  session->Status = std::string(kSessionStatusIdle);
  session->ErrorMessage.reset();
  return base::OkStatus();
}

// Only detaches and closes the client; none is started here. Without a client it still succeeds.
base::Status SessionManager::ReloadSessionSettings(std::string_view session_id) {
  auto session = RZ_TRY(GetSession(session_id));
  logging::Info("🔄 Reloading settings for session {} (closing and recreating client)", session->ID);
  std::shared_ptr<sdk::claude::Client> client;
  base::CancelFunc cancel;
  {
    // Emptying the fields under the lock first means nobody can pick up the client while it is
    // being closed.
    std::lock_guard lock(session->mu);
    client = std::exchange(session->client, nullptr);
    cancel = std::exchange(session->client_cancel, base::CancelFunc());
    session->client_ctx.reset();
  }
  if (client) {
    cancel();
    (void)client->Close(base::Background());
    logging::Info("  ✅ Closed existing client");
  }
  logging::Info("  ✅ Session settings will reload on next prompt");
  return base::OkStatus();
}

}  // namespace rezaza::server::agents
