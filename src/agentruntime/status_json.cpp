/*
 * Writes the status records as JSON objects. Members appear in the order of the calls, since
 * ordered_json keeps insertion order, so moving a line changes the output. The overload for Status
 * relies on those for Auth, Install and Step to write its nested records.
 */
#include "agentruntime/status.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_codec.h"

namespace rezaza::agentruntime {

using base::json::Put;
using base::json::PutOmitEmpty;

void to_json(nlohmann::ordered_json& j, const Auth& auth) {
  j = nlohmann::ordered_json::object();
  // Written even when nothing else is known: a default Auth becomes {"state":"unknown"}.
  Put(j, "state", auth.State);
  PutOmitEmpty(j, "method", auth.Method);
  PutOmitEmpty(j, "detail", auth.Detail);
  PutOmitEmpty(j, "plan", auth.Plan);
  PutOmitEmpty(j, "account", auth.Account);
}

void to_json(nlohmann::ordered_json& j, const Install& install) {
  j = nlohmann::ordered_json::object();
  Put(j, "commands", install.Commands);
  Put(j, "docs_url", install.DocsURL);
}

void to_json(nlohmann::ordered_json& j, const Step& step) {
  j = nlohmann::ordered_json::object();
  Put(j, "kind", step.Kind);
  Put(j, "text", step.Text);
  // A step that is advice alone has no command, and the member is then missing.
  PutOmitEmpty(j, "command", step.Command);
}

void to_json(nlohmann::ordered_json& j, const Status& s) {
  j = nlohmann::ordered_json::object();
  Put(j, "id", s.ID);
  Put(j, "name", s.Name);
  Put(j, "installed", s.Installed);
  PutOmitEmpty(j, "path", s.Path);
  Put(j, "on_path", s.OnPath);
  PutOmitEmpty(j, "version", s.Version);
  PutOmitEmpty(j, "min_version", s.MinVersion);
  PutOmitEmpty(j, "recommended_version", s.RecommendedVersion);
  Put(j, "version_ok", s.VersionOK);
  Put(j, "meets_recommended", s.MeetsRecommended);
  Put(j, "auth", s.Auth);
  PutOmitEmpty(j, "provider_keys", s.ProviderKeys);
  Put(j, "ready", s.Ready);
  Put(j, "login_command", s.LoginCommand);
  Put(j, "install", s.Install);
  // An empty list is written as null instead of being left out, so readers find the member in
  // every status.
  if (s.NextSteps.empty()) {
    j["next_steps"] = nullptr;
  } else {
    Put(j, "next_steps", s.NextSteps);
  }
  PutOmitEmpty(j, "error", s.Error);
  Put(j, "checked_at", s.CheckedAt);
}

}  // namespace rezaza::agentruntime
