/*
 * Turns the text printed by agent CLIs into version numbers, sign-in records and strings fit for
 * display. Versions go through findTriple, which both CompareVersions and ParseVersion use. JSON
 * input is decoded into private structs first and then copied into the public ones, while the
 * Codex status is matched line by line against a table of prefixes. Input that cannot be read
 * yields an empty, unknown or undecoded result instead of an error, so callers have to look at
 * those values.
 */
#include "agentruntime/probe_text.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "agentruntime/strings.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "base/utf8.h"

namespace rezaza::agentruntime {
namespace {

constexpr std::size_t kShortErrBytes = 160;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One version match: the half-open byte range [begin, end) in the searched text, and the three
// numbers as integers.
struct Triple {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::int64_t part[3] = {0, 0, 0};
};

// A run of digits at `i`; its end, or `i` when there is none.
std::size_t digitsAt(std::string_view s, std::size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// Expects a non-empty run of digits, as findTriple passes, so overflow is the one way the
// conversion can fail here.
std::int64_t number(std::string_view digits) {
  std::int64_t n = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) {
    return INT64_MAX;  // too many digits: larger than any real version number
  }
  return n;
}

// The leftmost "N.N.N". A match that starts inside a run of digits exists only when one
// starts at the run's first digit, so only run starts are tried.
std::optional<Triple> findTriple(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!isDigit(s[i]) || (i > 0 && isDigit(s[i - 1]))) continue;
    Triple t{.begin = i};
    std::size_t at = i;
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      if (k > 0) {
        if (at >= s.size() || s[at] != '.') {
          ok = false;
          break;
        }
        ++at;
      }
      std::size_t end = digitsAt(s, at);
      if (end == at) {
        ok = false;
        break;
      }
      t.part[k] = number(s.substr(at, end - at));
      at = end;
    }
    if (ok) {
      t.end = at;
      return t;
    }
  }
  return std::nullopt;
}

struct AuthStatusJson {
  static constexpr std::string_view kJsonTypeName = "agentruntime.authStatus";
  // Optional, so that a missing member (output not readable) stays distinct from an explicit false
  // (not signed in).
  std::optional<bool> loggedIn;
  std::string authMethod;
  std::string apiProvider;
  std::string email;
  std::string subscriptionType;
};

void DecodeJson(base::json::ObjectDecoder& d, AuthStatusJson& s) {
  d.Field("loggedIn", s.loggedIn)
      .Field("authMethod", s.authMethod)
      .Field("apiProvider", s.apiProvider)
      .Field("email", s.email)
      .Field("subscriptionType", s.subscriptionType);
}

struct LoginCompletedJson {
  static constexpr std::string_view kJsonTypeName = "agentruntime.loginCompleted";
  std::string loginId;
  bool success = false;
  std::string error;
};

void DecodeJson(base::json::ObjectDecoder& d, LoginCompletedJson& s) {
  d.Field("loginId", s.loginId).Field("success", s.success).Field("error", s.error);
}

// The value the Claude Code CLI reports as `authMethod` for a subscription sign-in.
constexpr std::string_view kClaudeSubscriptionMethod = "claude.ai";

// The order of the tests decides: a provider other than "firstParty" wins whatever the method
// says, and a method naming both "oauth" and "key" counts as a subscription. An empty method ends
// as "other".
std::string claudeMethod(const AuthStatusJson& s) {
  if (!s.apiProvider.empty() && s.apiProvider != "firstParty") {
    return std::string(auth_method::kCloudProvider);
  }
  const std::string m = ToLowerAscii(s.authMethod);
  if (m == kClaudeSubscriptionMethod || m.find("oauth") != std::string::npos ||
      m.find("subscription") != std::string::npos) {
    return std::string(auth_method::kSubscription);
  }
  if (m.find("key") != std::string::npos || m == "console") return std::string(auth_method::kAPIKey);
  return std::string(auth_method::kOther);
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto ta = findTriple(a);
  auto tb = findTriple(b);
  // Parts compare as numbers from the left, so 2.10.0 is greater than 2.9.9, which a comparison of
  // the texts would get wrong.
  if (ta && tb) {
    for (int k = 0; k < 3; ++k) {
      if (ta->part[k] != tb->part[k]) return ta->part[k] < tb->part[k] ? -1 : 1;
    }
    return 0;
  }
  if (ta) return 1;
  if (tb) return -1;
  return 0;
}

std::string ParseVersion(std::string_view text) {
  auto t = findTriple(text);
  return t ? std::string(text.substr(t->begin, t->end - t->begin)) : std::string();
}

ClaudeAuthStatus ParseClaudeAuthStatus(std::string_view output) {
  std::string_view rest = TrimSpace(output);
  // Drops whatever was printed before the first brace. Without a brace the text goes to the
  // decoder as it is.
  if (auto brace = rest.find('{'); brace != std::string_view::npos) rest.remove_prefix(brace);
  ClaudeAuthStatus out;
  auto decoded = base::json::DecodeText<AuthStatusJson>(rest);
  // Here `out` still holds its defaults: state "unknown" and readable false.
  if (!decoded || !decoded->loggedIn) return out;
  out.readable = true;
  if (!*decoded->loggedIn) {
    out.Auth.State = std::string(auth_state::kNotLoggedIn);
    return out;
  }
  out.Auth.State = std::string(auth_state::kLoggedIn);
  out.Auth.Detail = decoded->authMethod;
  out.Auth.Plan = decoded->subscriptionType;
  out.Auth.Account = MaskEmail(decoded->email);
  out.Auth.Method = claudeMethod(*decoded);
  // For a cloud provider the provider's name says more than the method, so it replaces the detail
  // set above.
  if (out.Auth.Method == auth_method::kCloudProvider) out.Auth.Detail = decoded->apiProvider;
  return out;
}

Auth ParseCodexLoginStatus(std::string_view output, int exit_code) {
  struct Rule {
    std::string_view prefix, state, method, detail;
  };
  // The first matching prefix wins, so the bare "logged in" has to stay behind the longer forms.
  // Placed earlier, it would turn each of them into "other" with no detail. The prefixes are lower
  // case because each line is lowered before the comparison.
  static constexpr Rule kRules[] = {
      {"not logged in", auth_state::kNotLoggedIn, "", ""},
      {"logged in using chatgpt", auth_state::kLoggedIn, auth_method::kSubscription, "ChatGPT"},
      {"logged in using an api key", auth_state::kLoggedIn, auth_method::kAPIKey, "API key"},
      {"logged in using api key", auth_state::kLoggedIn, auth_method::kAPIKey, "API key"},
      {"logged in using an access token", auth_state::kLoggedIn, auth_method::kOther, "access token"},
      {"logged in", auth_state::kLoggedIn, auth_method::kOther, ""},
  };
  std::string_view rest = output;
  while (true) {
    const std::size_t nl = rest.find('\n');
    // On the last line `nl` is npos, and substr then takes all that remains.
    const std::string line = ToLowerAscii(TrimSpace(rest.substr(0, nl)));
    // Lines that match no rule, such as warnings printed ahead of the status, are passed over.
    for (const Rule& rule : kRules) {
      if (line.starts_with(rule.prefix)) {
        Auth auth;
        auth.State = std::string(rule.state);
        auth.Method = std::string(rule.method);
        auth.Detail = std::string(rule.detail);
        return auth;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  Auth auth;
  // No line was recognised, so the exit code decides: a failure is read as not signed in, while a
  // success proves nothing and stays unknown.
  auth.State = std::string(exit_code != 0 ? auth_state::kNotLoggedIn : auth_state::kUnknown);
  return auth;
}

std::string MaskEmail(std::string_view address) {
  // Tested before trimming, so a blank at either end also rejects the address.
  if (address.find_first_of(" \t\n") != std::string_view::npos) return "";
  const std::string_view trimmed = TrimSpace(address);
  const std::size_t at = trimmed.find('@');
  if (at == std::string_view::npos) return "";
  const std::string_view local = trimmed.substr(0, at);
  const std::string_view domain = trimmed.substr(at + 1);
  if (local.empty() || domain.empty()) return "";
  std::size_t runes = 0;
  std::size_t first = 0, second = 0;  // byte ends of the first two code points
  // Steps by code point rather than by byte, so the cut below never falls inside a multi-byte
  // character.
  for (std::size_t i = 0; i < local.size(); ++runes) {
    i += base::DecodeRune(local.substr(i)).width;
    if (runes == 0) first = i;
    if (runes == 1) second = i;
  }
  // "alice" has five code points and keeps "al". "al" has two and keeps only "a", so that a
  // two-letter name is not shown whole.
  std::string out(local.substr(0, runes <= 2 ? first : second));
  out += "•••@";
  out += domain;
  return out;
}

std::string ShortErr(const base::Error& err) { return CutBytes(err.message(), kShortErrBytes); }

LoginCompleted ParseCodexLoginCompleted(std::string_view params) {
  LoginCompleted out;
  auto decoded = base::json::DecodeText<LoginCompletedJson>(params);
  // Parameters that do not decode leave `success` false as well, so `decoded` is what separates
  // them from a login reported as failed.
  if (!decoded) return out;
  out.login_id = decoded->loginId;
  out.success = decoded->success;
  out.error = decoded->error;
  out.decoded = true;
  return out;
}

}  // namespace rezaza::agentruntime
