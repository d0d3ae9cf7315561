/*
 * Writes a login Flow as a JSON object whose keys keep the order below, leaving out the addresses,
 * the user code and the message while they are empty.
 */
#include <nlohmann/json.hpp>

#include "agentruntime/login_manager.h"
#include "base/json.h"
#include "base/json_codec.h"

namespace rezaza::agentruntime {

void to_json(nlohmann::ordered_json& j, const Flow& f) {
  using base::json::Put;
  using base::json::PutOmitEmpty;
  // Starts from a fresh object, so anything j held before is dropped.
  j = nlohmann::ordered_json::object();
  Put(j, "id", f.ID);
  Put(j, "runtime", f.Runtime);
  Put(j, "mode", f.Mode);
  Put(j, "state", f.State);
  PutOmitEmpty(j, "auth_url", f.AuthURL);
  Put(j, "browser_opened", f.BrowserOpened);
  Put(j, "accepts_code", f.AcceptsCode);
  PutOmitEmpty(j, "user_code", f.UserCode);
  PutOmitEmpty(j, "verification_url", f.VerificationURL);
  PutOmitEmpty(j, "message", f.Message);
  Put(j, "started_at", f.StartedAt);
  Put(j, "updated_at", f.UpdatedAt);
  Put(j, "expires_at", f.ExpiresAt);
}

}  // namespace rezaza::agentruntime
