/*
 * Decides whether an account passes the configured allow lists and writes the outcome of sign-ins
 * to the audit table. Both public validations go through one private check, which tries exact
 * entries first, then domain patterns, and otherwise returns the refusal text as an error.
 * Comparison rests on a small Unicode case-folding layer that works rune by rune. Validation and
 * logging are separate steps: a refusal is recorded only if the caller logs it.
 */
#include "server/auth/access_control.h"

#include <locale.h>
#include <wctype.h>

#include "base/time_value.h"
#include "base/utf8.h"
#include "database/auth_audit_repository.h"
#include "database/user_records.h"

namespace rezaza::server {

namespace {

// The C.UTF-8 character classes give the Unicode case mappings whatever the process
// locale is; without that locale only ASCII letters fold.
locale_t utf8Locale() {
  // Created once on first use and kept for the life of the process. A null result is kept too, so
  // a missing locale is not looked up again.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t toLower(char32_t r) {
  // ASCII is mapped by arithmetic and needs no locale: 'A' (65) becomes 97, 'a'.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (locale_t loc = utf8Locale()) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
  return r;
}

char32_t toUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  if (locale_t loc = utf8Locale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
  return r;
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // The loop relies on a width of at least 1 for non-empty input; a zero width would never
    // shorten s.
    base::DecodedRune d = base::DecodeRune(s);
    base::AppendRune(out, toLower(d.rune));
    s.remove_prefix(d.width);
  }
  return out;
}

// Keeps empty pieces, so n separators give n + 1 parts: "a@" gives "a" and "", and empty text
// gives one empty part. The parts are views into s, whose storage must outlive them.
std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    base::DecodedRune ra = base::DecodeRune(a);
    base::DecodedRune rb = base::DecodeRune(b);
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
    if (ra.rune == rb.rune) continue;
    // Either form may match, because some letters share only one: final sigma and ordinary sigma
    // differ in lower case but have the same capital.
    if (toLower(ra.rune) != toLower(rb.rune) && toUpper(ra.rune) != toUpper(rb.rune)) return false;
  }
  // The loop stops at the shorter text, so "ab" against "abc" leaves "c" over and is unequal.
  return a.empty() && b.empty();
}

bool MatchesDomainPattern(std::string_view email_in, std::string_view pattern_in) {
  const std::string email = lowerUnicode(email_in);
  const std::string pattern = lowerUnicode(pattern_in);
  if (pattern.find('*') == std::string::npos) return email == pattern;
  // rfind with position 0 is a prefix test; a pattern such as "*.example.com" ends here.
  if (pattern.rfind("*@", 0) != 0) return false;
  const std::string_view domain = std::string_view(pattern).substr(2);
  std::vector<std::string_view> parts = splitAt(email, '@');
  if (parts.size() != 2) return false;
  const std::string_view host = parts[1];
  if (host == domain) return true;
  // For the domain "example.com" (11 characters), the host "a.example.com" (13) matches from index
  // 2 and has its dot at index 1, while "myexample.com" has "y" there and fails. The strict size
  // test comes first so that neither subtraction can wrap below zero.
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

bool IsAdmin(std::string_view username, std::string_view email, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    if (EqualFoldUnicode(username, entry) || EqualFoldUnicode(email, entry)) return true;
  }
  return false;
}

base::Status AccessValidator::check(std::string_view username, std::string_view email, bool match_username,
                                    std::string_view default_refusal) const {
  // An absent or disabled section admits everyone; once enabled, an account that matches no entry
  // is refused, even when both lists are empty.
  if (!config_ || !config_->Enabled) return base::OkStatus();
  for (const std::string& entry : config_->AllowedUsers) {
    if (match_username && EqualFoldUnicode(username, entry)) return base::OkStatus();
    // An empty address is skipped because EqualFoldUnicode finds two empty texts equal, so a blank
    // entry would otherwise admit accounts without an e-mail.
    if (!email.empty() && EqualFoldUnicode(email, entry)) return base::OkStatus();
  }
  if (!email.empty()) {
    for (const std::string& pattern : config_->AllowedDomains) {
      if (MatchesDomainPattern(email, pattern)) return base::OkStatus();
    }
  }
  if (!config_->DenyMessage.empty()) return base::Error(config_->DenyMessage);
  return base::Error(std::string(default_refusal));
}

base::Status AccessValidator::ValidateUser(std::string_view username, std::string_view email) const {
  return check(username, email, /*match_username=*/true, "User is not in the allowed users or domains list");
}

base::Status AccessValidator::ValidateOAuthEmail(std::string_view email) const {
  // With name matching off, the empty name passed here is never compared.
  return check({}, email, /*match_username=*/false,
               "Your email domain or address is not authorized for this service");
}

base::Status AccessValidator::LogAccessDenied(std::string_view username, std::string_view email,
                                              std::string_view action, std::string_view reason,
                                              const AuditClient& client) const {
  if (db_ == nullptr) return base::OkStatus();
  database::AuthAuditLog entry{.Username = std::string(username),
                               .Email = std::string(email),
                               .Action = std::string(action),
                               .Reason = std::string(reason),
                               .IPAddress = client.ip_address,
                               .UserAgent = client.user_agent,
                               .CreatedAt = base::Time::Now()};
  return database::AuthAuditRepository(*db_).LogAuthAudit(entry);
}

base::Status AccessValidator::LogAuthSuccess(std::string_view username, std::string_view email,
                                             std::string_view action, const AuditClient& client) const {
  // Shares the row writer with refusals, so the action text is what marks the row as a success.
  return LogAccessDenied(username, email, action, {}, client);
}

}  // namespace rezaza::server
