#include "server/auth/oauth_state.h"

#include <optional>

#include "base/crypto.h"
#include "base/error.h"
#include "base/pkce.h"
#include "base/try.h"
#include "database/database.h"
#include "database/sql/sql_error.h"
#include "database/sql/time_column.h"

namespace rezaza::server {

namespace {

constexpr std::size_t kNonceBytes = 16;

}  // namespace

base::Result<std::string> OAuthStateManager::GenerateState(std::string_view provider) {
  auto state = base::NewState();
  if (!state) return base::Wrap(state.error(), "failed to generate state token");
  auto nonce = base::RandomHex(kNonceBytes);
  if (!nonce) return base::Wrap(nonce.error(), "failed to generate nonce");
  auto pkce = base::NewPKCE();
  if (!pkce) return base::Wrap(pkce.error(), "failed to generate PKCE code verifier");

  const std::string expires = database::sql::StoredTimeText(now().Add(kOAuthStateLifetime));
  auto lock = db_.WriteLock();
  auto stored = db_.GetDB().Exec(
      "INSERT INTO oauth_state_tokens (state, provider, nonce, code_verifier, expires_at) VALUES (?, ?, ?, ?, ?)",
      *state, provider, *nonce, pkce->verifier, expires);
  if (!stored) return base::Wrap(stored.error(), "failed to store state token");
  return state;
}

base::Result<OAuthState> OAuthStateManager::LookupState(std::string_view state) {
  auto lock = db_.ReadLock();
  auto row = RZ_TRY(db_.GetDB().QueryRow(
      "SELECT provider, nonce, code_verifier FROM oauth_state_tokens WHERE state = ?", state));
  OAuthState out;
  std::optional<std::string> verifier;
  RZ_TRY(row.Scan(out.provider, out.nonce, verifier));
  out.code_verifier = verifier.value_or("");
  return out;
}

base::Result<OAuthState> OAuthStateManager::ValidateState(std::string_view state) {
  OAuthState out;
  base::Time expires_at;
  {
    auto lock = db_.WriteLock();
    auto row = db_.GetDB().QueryRow(
        "DELETE FROM oauth_state_tokens WHERE state = ? RETURNING provider, nonce, code_verifier, expires_at", state);
    if (!row) {
      if (database::sql::IsNoRows(row.error())) return base::Error("invalid state token: token not found or expired");
      return base::Wrap(row.error(), "failed to validate state token");
    }
    std::optional<std::string> verifier;
    if (auto st = row->Scan(out.provider, out.nonce, verifier, expires_at); !st) {
      return base::Wrap(st.error(), "failed to validate state token");
    }
    out.code_verifier = verifier.value_or("");
  }
  if (now().After(expires_at)) return base::Error("invalid state token: token expired");
  return out;
}

}  // namespace rezaza::server
