// The two probes of a detection run and the steps that finish a status.
#include <algorithm>

#include <fmt/format.h>

#include "agentruntime/detector.h"
#include "agentruntime/probe_text.h"
#include "base/files.h"

namespace rezaza::agentruntime {
namespace {

// The documentation pages of the two CLIs.
constexpr std::string_view kClaudeDocsURL = "https://docs.anthropic.com/en/docs/claude-code/setup";
constexpr std::string_view kCodexDocsURL = "https://developers.openai.com/codex/cli";

// The fixed part of Claude's status. VersionOK starts false and stays so when nothing is
// installed; CheckClaude sets it once it has found an executable.
Status claudeRow() {
  Status s;
  s.ID = "claude";
  s.Name = "Claude Code";
  s.MinVersion = "2.0.0";
  s.RecommendedVersion = "2.1.280";
  s.VersionOK = false;
  s.LoginCommand = "claude auth login";
  s.Install.DocsURL = std::string(kClaudeDocsURL);
  s.Install.Commands = {"npm install -g @anthropic-ai/claude-code", "brew install --cask claude-code"};
  return s;
}

// VersionOK starts true because no minimum version is set for Codex; CheckCodex turns it off only
// when no executable is found.
Status codexRow() {
  Status s;
  s.ID = "codex";
  s.Name = "OpenAI Codex";
  s.VersionOK = true;
  s.LoginCommand = "codex login";
  s.Install.DocsURL = std::string(kCodexDocsURL);
  s.Install.Commands = {"npm install -g @openai/codex", "brew install codex"};
  return s;
}

// The folder part of a path: "/usr/local/bin/codex" gives "/usr/local/bin", "/codex" gives "/",
// and a bare "codex" gives ".".
std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> Detector::providerKeys(const std::vector<std::string>& ids,
                                                const std::vector<std::string>& env_names) const {
  std::vector<std::string> keys = options_.keys ? options_.keys(ids) : std::vector<std::string>();
  if (options_.getenv) {
    const bool env_key = std::any_of(env_names.begin(), env_names.end(),
                                     [&](const std::string& name) { return !options_.getenv(name).empty(); });
    // However many of the variables are set, they add a single "env" entry after the stored keys.
    if (env_key && std::find(keys.begin(), keys.end(), "env") == keys.end()) keys.push_back("env");
  }
  return keys;
}

Status Detector::CheckClaude(const base::ContextPtr& ctx) const {
  Status s = claudeRow();
  s.CheckedAt = base::Time::Now();
  s.ProviderKeys = providerKeys({"claude", "anthropic", "deepseek", "glm", "kimi"},
                                {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"});
  Located found = Locate(kClaude);
  s.Path = found.path;
  s.OnPath = found.on_path;
  if (!s.Path.empty()) {
    s.Installed = true;
    RunResult version = run(ctx, s.Path, {"--version"});
    if (!version.error && version.exit_code == 0) s.Version = ParseVersion(version.output);
    if (!s.Version.empty()) {
      // The two limits are independent: 2.1.0 passes the minimum 2.0.0 but not the recommended
      // 2.1.280, so the program can be ready and still get an update step from Finish.
      s.VersionOK = CompareVersions(s.Version, s.MinVersion) >= 0;
      s.MeetsRecommended = CompareVersions(s.Version, s.RecommendedVersion) >= 0;
    } else {
      // A version that could not be read counts as acceptable, so a failed version probe alone
      // does not keep the runtime from being ready.
      s.VersionOK = true;
    }
    RunResult status = run(ctx, s.Path, {"auth", "status", "--json"});
    if (status.error) {
      // The exit code is not consulted here: either the command could not be run, or its output
      // decides whether the sign-in state is readable.
      s.Error = "could not run `claude auth status`: " + ShortErr(*status.error);
    } else if (ClaudeAuthStatus parsed = ParseClaudeAuthStatus(status.output); parsed.readable) {
      s.Auth = parsed.Auth;
    } else {
      s.Error =
          "`claude auth status` is not supported by this Claude Code version; update it, or run `claude` and "
          "type /login";
    }
  }
  Finish(s, "Claude");
  return s;
}

Status Detector::CheckCodex(const base::ContextPtr& ctx) const {
  Status s = codexRow();
  s.CheckedAt = base::Time::Now();
  s.ProviderKeys = providerKeys({"codex", "openai"}, {"CODEX_API_KEY", "OPENAI_API_KEY"});
  Located found = Locate(kCodex);
  s.Path = found.path;
  s.OnPath = found.on_path;
  if (s.Path.empty()) {
    s.VersionOK = false;
  } else {
    s.Installed = true;
    RunResult version = run(ctx, s.Path, {"--version"});
    if (!version.error && version.exit_code == 0) s.Version = ParseVersion(version.output);
    s.MeetsRecommended = true;
    RunResult status = run(ctx, s.Path, {"login", "status"});
    if (status.error) {
      s.Error = "could not run `codex login status`: " + ShortErr(*status.error);
    } else {
      s.Auth = ParseCodexLoginStatus(status.output, status.exit_code);
    }
    // Reading the account starts an app-server, so it is done only for a subscription sign-in that
    // the cheaper status command has already confirmed.
    if (s.Auth.State == auth_state::kLoggedIn && s.Auth.Method == auth_method::kSubscription &&
        options_.codex_account) {
      auto [read_ctx, cancel] = base::WithTimeout(ctx, probeTimeout());
      auto account = options_.codex_account(read_ctx, s.Path);
      cancel();
      // The outer test is for a failed read, the inner one for a server that reports no account.
      // Either way the plan and account stay blank and the sign-in state stands; no error is
      // recorded.
      if (account && *account) {
        s.Auth.Plan = (*account)->PlanType;
        s.Auth.Account = MaskEmail((*account)->Email);
      }
    }
  }
  Finish(s, "ChatGPT");
  return s;
}

// Derives everything that depends on several probe results at once, so it must run last, after
// ProviderKeys, Installed, OnPath, the version and Auth are filled in. Earlier next steps are
// discarded, so a second call does not pile them up.
void Finish(Status& s, std::string_view login_label) {
  const bool logged_in = s.Auth.State == auth_state::kLoggedIn;
  const bool has_key = !s.ProviderKeys.empty();
  // A real sign-in wins over a key. Only the method changes here; the state keeps what the probe
  // found.
  if (s.Installed && has_key && !logged_in) s.Auth.Method = std::string(auth_method::kProviderKey);
  // OnPath is not part of readiness: a runtime found off the PATH can be ready and still get the
  // add_to_path step.
  s.Ready = s.Installed && s.VersionOK && (logged_in || has_key);
  s.NextSteps.clear();
  // The npm command has to stay first in the list, because the update steps append a tag to it:
  // "npm install -g @openai/codex" becomes "npm install -g @openai/codex@latest".
  const std::string install = s.Install.Commands.empty() ? std::string() : s.Install.Commands.front();
  if (!s.Installed) {
    s.NextSteps.push_back({.Kind = "install", .Text = "Install " + s.Name, .Command = install});
    // The later steps assume an executable, so installing is the only advice until there is one.
    return;
  }
  if (!s.OnPath) {
    s.NextSteps.push_back(
        {.Kind = "add_to_path",
         .Text = fmt::format("Found {} at {}, but it is not on the PATH Rezaza starts agents with. Add {} to your "
                             "PATH (e.g. in ~/.zshrc) and restart Rezaza.",
                             s.Name, s.Path, dirOf(s.Path))});
  }
  // After the probes this is reached only for Claude with a readable version below the minimum, as
  // an installed Codex keeps VersionOK true. The recommended version is checked in the other
  // branch, so at most one update step is given.
  if (!s.VersionOK) {
    s.NextSteps.push_back({.Kind = "update",
                           .Text = fmt::format("{} {} is too old; {} or newer is required.", s.Name, s.Version,
                                               s.MinVersion),
                           .Command = install + "@latest"});
  } else if (s.ID == kClaude && !s.Version.empty() && CompareVersions(s.Version, s.RecommendedVersion) < 0) {
    s.NextSteps.push_back(
        {.Kind = "update",
         .Text = fmt::format("Update Claude Code to {} or newer to use the newest models.", s.RecommendedVersion),
         .Command = install + "@latest"});
  }
  if (!logged_in && !has_key) {
    s.NextSteps.push_back({.Kind = "login",
                           .Text = "Log in with your " + std::string(login_label) + " account",
                           .Command = s.LoginCommand});
    s.NextSteps.push_back({.Kind = "provider_key", .Text = "Or add an API key in Settings → Providers"});
  }
}

}  // namespace rezaza::agentruntime
