// Agent CLI runtimes: whether the Claude Code CLI and the Codex CLI are installed, new
// enough and signed in (detector.h), the sign-in flows run from the web interface
// (login_manager.h), and the records both hand to the REST layer (this file).
// What enters it: the executables found on the machine, their version and login-status
// output, the stored provider keys (provider_keys.h) and, for a Codex subscription, the
// account an app-server reports (codex_app.h).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time_value.h"

namespace rezaza::agentruntime {

inline constexpr std::string_view kClaude = "claude";
inline constexpr std::string_view kCodex = "codex";

// Sign-in states and methods, as written to JSON.
namespace auth_state {
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kLoggedIn = "logged_in";
inline constexpr std::string_view kNotLoggedIn = "not_logged_in";
}  // namespace auth_state
namespace auth_method {
inline constexpr std::string_view kSubscription = "subscription";
inline constexpr std::string_view kAPIKey = "api_key";
inline constexpr std::string_view kCloudProvider = "cloud_provider";
inline constexpr std::string_view kOther = "other";
inline constexpr std::string_view kProviderKey = "provider_key";
}  // namespace auth_method

struct Auth {
  std::string State = std::string(auth_state::kUnknown);
  std::string Method;   // empty, or one of auth_method
  std::string Detail;   // how the CLI describes the sign-in
  std::string Plan;     // subscription plan
  std::string Account;  // a masked e-mail address only (MaskEmail)
  friend bool operator==(const Auth&, const Auth&) = default;
};

struct Install {
  std::vector<std::string> Commands;
  std::string DocsURL;
  friend bool operator==(const Install&, const Install&) = default;
};

// One thing the user should do next. Kind: "install", "add_to_path", "update", "login" or
// "provider_key".
struct Step {
  std::string Kind;
  std::string Text;
  std::string Command;
  friend bool operator==(const Step&, const Step&) = default;
};

// The result of one check of one CLI.
struct Status {
  std::string ID;
  std::string Name;
  bool Installed = false;
  std::string Path;
  bool OnPath = false;  // the program's own drivers will find the executable
  std::string Version;
  std::string MinVersion;
  std::string RecommendedVersion;
  bool VersionOK = false;
  bool MeetsRecommended = false;
  agentruntime::Auth Auth;
  std::vector<std::string> ProviderKeys;  // provider ids with a stored key, and "env"
  bool Ready = false;
  std::string LoginCommand;
  agentruntime::Install Install;
  std::vector<Step> NextSteps;  // JSON null when empty
  std::string Error;            // why the login state is missing
  base::Time CheckedAt;
  friend bool operator==(const Status&, const Status&) = default;
};

// The account a Codex app-server reports for its sign-in.
struct CodexAccount {
  std::string Type;
  std::string Email;
  std::string PlanType;
};

// JSON members in the order above; empty optional members are left out.
void to_json(nlohmann::ordered_json& j, const Auth& auth);
void to_json(nlohmann::ordered_json& j, const Install& install);
void to_json(nlohmann::ordered_json& j, const Step& step);
void to_json(nlohmann::ordered_json& j, const Status& status);

}  // namespace rezaza::agentruntime
