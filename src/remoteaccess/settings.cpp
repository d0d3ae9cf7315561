#include "remoteaccess/settings.h"

#include <algorithm>
#include <array>


#include "base/go_format.h"
#include "base/utf8.h"

namespace rezaza::remoteaccess {

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::size_t kHintShortBytes = 8;
constexpr std::size_t kHintTailBytes = 4;

// The accepted OAuth providers.
constexpr std::array<std::string_view, 4> kAllowedOAuthProviders = {"google", "github", "microsoft", "gitlab"};

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string TrimLower(std::string_view s) { return Lower(Trim(s)); }

bool IsHostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// RFC 5322 atext: a visible character other than the specials, or any multibyte UTF-8
// character (RFC 6532).
bool IsAtext(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < '!' || u > '~') return false;
  return std::string_view("()<>[]:;@\\,\".").find(c) == std::string_view::npos;
}

// A dot-atom: runs of atext separated by single dots, neither first nor last.
bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size();) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u >= 0x80) {
      const base::DecodedRune r = base::DecodeRune(s.substr(i));
      if (r.rune == base::kRuneError && r.width <= 1) return false;
      i += r.width;
      continue;
    }
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(s[i])) {
      return false;
    }
    ++i;
  }
  return true;
}

// One bare addr-spec, nothing around it: what a parser of RFC 5322 addresses accepts and
// gives back as exactly the same text.
bool IsBareAddress(std::string_view s) {
  const auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  return IsDotAtom(s.substr(0, at)) && IsDotAtom(s.substr(at + 1));
}

}  // namespace

base::Error ErrInvalidToken() {
  return base::Error::OfKind(kInvalidTokenKind,
                             "the ngrok authtoken looks invalid (paste it from dashboard.ngrok.com \u2192 Your "
                             "Authtoken)");
}

base::Error ErrInvalidDomain() {
  return base::Error::OfKind(kInvalidDomainKind, "the domain must be a host name such as myapp.ngrok.app");
}

base::Error ErrNoAuthtoken() { return base::Error::OfKind(kNoAuthtokenKind, "add your ngrok authtoken first"); }

base::Result<std::string> NormalizeToken(std::string_view token) {
  const std::string_view t = Trim(token);
  if (t.size() < kMinTokenBytes || t.size() > kMaxTokenBytes) return ErrInvalidToken();
  for (char c : t) {
    if (c < '!' || c > '~') return ErrInvalidToken();
  }
  return std::string(t);
}

base::Result<std::string> NormalizeDomain(std::string_view domain) {
  std::string_view d;
  std::string lowered = TrimLower(domain);
  d = lowered;
  if (d.starts_with("https://")) d.remove_prefix(8);
  if (d.starts_with("http://")) d.remove_prefix(7);
  if (d.ends_with('/')) d.remove_suffix(1);
  if (d.empty()) return std::string();
  if (d.size() > kMaxDomainBytes || d.find('.') == std::string_view::npos || d.front() == '.' ||
      d.back() == '.' || !std::all_of(d.begin(), d.end(), IsHostChar)) {
    return ErrInvalidDomain();
  }
  return std::string(d);
}

std::string TokenHint(std::string_view token) {
  if (token.empty()) return {};
  if (token.size() <= kHintShortBytes) return std::string(kEllipsis);
  return std::string(kEllipsis) + std::string(token.substr(token.size() - kHintTailBytes));
}

base::Result<Protection> Protection::Normalize() const {
  const std::string mode = TrimLower(Mode);
  Protection out;
  if (mode.empty() || mode == kModeNone) {
    out.Mode = kModeNone;
    return out;
  }
  if (mode == kModeBasic) {
    const std::string_view user = Trim(BasicUser);
    if (user.empty() || user.find_first_of(": \t\r\n") != std::string_view::npos) {
      return base::Error("basic auth needs a user name without spaces or colons");
    }
    if (BasicPassword.size() < kMinBasicPasswordBytes || BasicPassword.size() > kMaxBasicPasswordBytes) {
      return base::Error("the basic auth password must be 8-128 characters");
    }
    out.Mode = kModeBasic;
    out.BasicUser = user;
    out.BasicPassword = BasicPassword;
    return out;
  }
  if (mode == kModeOAuth) {
    const std::string provider = TrimLower(OAuthProvider);
    if (std::find(kAllowedOAuthProviders.begin(), kAllowedOAuthProviders.end(), provider) ==
        kAllowedOAuthProviders.end()) {
      return base::Errorf("unsupported OAuth provider {} (use google, github, microsoft or gitlab)",
                          base::Quote(OAuthProvider));
    }
    for (const std::string& entry : AllowEmails) {
      std::string email = TrimLower(entry);
      if (email.empty()) continue;
      if (!IsBareAddress(email)) return base::Errorf("invalid email {}", base::Quote(email));
      out.AllowEmails.push_back(std::move(email));
    }
    for (const std::string& entry : AllowDomains) {
      std::string_view name;
      std::string lowered = TrimLower(entry);
      name = lowered;
      if (name.starts_with('@')) name.remove_prefix(1);
      if (name.empty()) continue;
      auto normalized = NormalizeDomain(name);
      if (!normalized.ok() || normalized->empty()) {
        return base::Errorf("invalid email domain {}", base::Quote(name));
      }
      out.AllowDomains.push_back(std::move(*normalized));
    }
    if (out.AllowEmails.empty() && out.AllowDomains.empty()) {
      return base::Error("OAuth protection needs at least one allowed email or domain");
    }
    out.Mode = kModeOAuth;
    out.OAuthProvider = provider;
    return out;
  }
  return base::Errorf("unknown protection mode {}", base::Quote(Mode));
}

bool ProtectionEqual(const Protection& a, const Protection& b) {
  return a.Mode == b.Mode && a.OAuthProvider == b.OAuthProvider && a.BasicUser == b.BasicUser &&
         a.BasicPassword == b.BasicPassword && a.AllowEmails == b.AllowEmails && a.AllowDomains == b.AllowDomains;
}

ProtectionView ViewOf(const Protection& p) {
  return {.Mode = p.Mode,
          .OAuthProvider = p.OAuthProvider,
          .AllowEmails = p.AllowEmails,
          .AllowDomains = p.AllowDomains,
          .BasicUser = p.BasicUser,
          .BasicPasswordSet = !p.BasicPassword.empty()};
}

}  // namespace rezaza::remoteaccess
