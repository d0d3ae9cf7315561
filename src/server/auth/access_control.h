// Whether a correctly authenticated account may use this installation at all: the
// `access_control` section of the configuration's `auth` settings (allowed user names and
// e-mail addresses, allowed e-mail domain patterns, a refusal text), asked by password and
// OAuth sign-in, and the writer of their rows in `auth_audit_logs`.
//
// Threads: a validator is made per sign-in and used on that request's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/config/config.h"

namespace rezaza::database {
class Database;
}  // namespace rezaza::database

namespace rezaza::server {

// Who and from where, for an audit row.
struct AuditClient {
  std::string ip_address;
  std::string user_agent;
};

class AccessValidator {
 public:
  // `db` may be null: then nothing is audited.
  AccessValidator(std::optional<AccessControlConfig> config, database::Database* db)
      : config_(std::move(config)), db_(db) {}

  // OK when the account is allowed; else an error whose text is the refusal reason (the
  // configured deny message, else "User is not in the allowed users or domains list").
  base::Status ValidateUser(std::string_view username, std::string_view email) const;
  // The same for an OAuth e-mail alone; default refusal "Your email domain or address is not
  // authorized for this service".
  base::Status ValidateOAuthEmail(std::string_view email) const;

  // One audit row with the current time (the success row with an empty reason). OK and
  // nothing written without a database.
  base::Status LogAccessDenied(std::string_view username, std::string_view email, std::string_view action,
                               std::string_view reason, const AuditClient& client) const;
  base::Status LogAuthSuccess(std::string_view username, std::string_view email, std::string_view action,
                              const AuditClient& client) const;

 private:
  base::Status check(std::string_view username, std::string_view email, bool match_username,
                     std::string_view default_refusal) const;

  std::optional<AccessControlConfig> config_;
  database::Database* db_;
};

// `pattern` without "*" must equal the whole address; "*@domain" admits the domain and every
// subdomain of it ("x@a.domain", not "x@adomain"); any other "*" pattern never matches.
// Both sides are compared in lower case.
bool MatchesDomainPattern(std::string_view email, std::string_view pattern);
// True when the name or the e-mail equals an entry, without regard to case.
bool IsAdmin(std::string_view username, std::string_view email, const std::vector<std::string>& entries);
// Unicode-aware case-insensitive equality (each rune compared by its lower and upper forms).
bool EqualFoldUnicode(std::string_view a, std::string_view b);

}  // namespace rezaza::server
