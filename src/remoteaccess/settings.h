// Remote access publishes the local HTTP server on the internet through a tunnel. This
// header holds what the user configures for it (the authtoken, a reserved domain, autostart
// and the protection of the public endpoint), the rules that clean and check every input,
// and the views of the settings that leave the process. The secret parts (the authtoken and
// the basic password) never appear in a view: the token only as its hint, the password only
// as "is set".
//
// What enters: user input through `Update` (normalised here) and the settings file read by
// `Store` (store.h). All functions here are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"
#include "base/time_value.h"

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::remoteaccess {

// The protection modes and the accepted OAuth providers.
inline constexpr std::string_view kModeNone = "none";
inline constexpr std::string_view kModeBasic = "basic";
inline constexpr std::string_view kModeOAuth = "oauth";

// Bounds of the accepted inputs, in bytes.
inline constexpr std::size_t kMinTokenBytes = 10;
inline constexpr std::size_t kMaxTokenBytes = 512;
inline constexpr std::size_t kMaxDomainBytes = 253;
inline constexpr std::size_t kMinBasicPasswordBytes = 8;
inline constexpr std::size_t kMaxBasicPasswordBytes = 128;

// How visitors of the public URL are admitted. Mode "none" carries nothing else, "basic" only
// the user and password, "oauth" only the provider and the two allow-lists.
struct Protection {
  static constexpr std::string_view kJsonTypeName = "remoteaccess.Protection";

  std::string Mode;  // "none", "basic" or "oauth"; empty counts as "none"
  std::string OAuthProvider;
  std::vector<std::string> AllowEmails;
  std::vector<std::string> AllowDomains;
  std::string BasicUser;
  std::string BasicPassword;

  // A cleaned copy: the mode trimmed and lower-cased, the fields of the other modes
  // emptied, every entry checked. Errors (texts as shown to the user):
  //   "basic auth needs a user name without spaces or colons"
  //   "the basic auth password must be 8-128 characters"
  //   "unsupported OAuth provider \"okta\" (use google, github, microsoft or gitlab)"
  //   "invalid email \"me <me@x.com>\"", "invalid email domain \"x\""
  //   "OAuth protection needs at least one allowed email or domain"
  //   "unknown protection mode \"x\""
  // An e-mail entry must be one bare address (local part "@" domain, each a dot-separated
  // run of atom characters): no display name, angle brackets, comments or quoting.
  base::Result<Protection> Normalize() const;
};

// True when both hold the same mode, provider, basic user and password, and the same list
// entries in the same order.
bool ProtectionEqual(const Protection& a, const Protection& b);

// The stored settings (the plaintext of the settings file).
struct Settings {
  static constexpr std::string_view kJsonTypeName = "remoteaccess.Settings";

  std::string AuthToken;  // normalised
  std::string Domain;     // normalised; empty: the service assigns one
  bool Autostart = false;
  remoteaccess::Protection Protection;
  base::Time UpdatedAt;  // set by Store::Save, in UTC
};

// `Protection` as clients see it: the password only as whether one is stored.
struct ProtectionView {
  std::string Mode;
  std::string OAuthProvider;
  std::vector<std::string> AllowEmails;
  std::vector<std::string> AllowDomains;
  std::string BasicUser;
  bool BasicPasswordSet = false;
};
ProtectionView ViewOf(const Protection& p);

// What the API and the desktop shell show of the settings (Manager::View).
struct SettingsView {
  bool TokenSet = false;
  std::string TokenHint;
  std::string TokenSource;  // "settings", "env" or empty
  std::string Domain;
  std::string EnvDomain;
  bool Autostart = false;
  ProtectionView Protection;
  std::string LoadError;
};

// A partial change of the settings; an absent member leaves its setting alone. A whole
// `Protection` replaces the stored one; an empty domain removes the stored one.
struct Update {
  static constexpr std::string_view kJsonTypeName = "remoteaccess.Update";

  std::optional<std::string> AuthToken;
  std::optional<std::string> Domain;
  std::optional<bool> Autostart;
  std::optional<remoteaccess::Protection> Protection;
};

// Kinds of the three errors that callers tell apart (test with base::HasKind).
inline constexpr std::string_view kInvalidTokenKind = "remoteaccess.ErrInvalidToken";
inline constexpr std::string_view kInvalidDomainKind = "remoteaccess.ErrInvalidDomain";
inline constexpr std::string_view kNoAuthtokenKind = "remoteaccess.ErrNoAuthtoken";
// "the ngrok authtoken looks invalid (paste it from dashboard.ngrok.com → Your Authtoken)"
base::Error ErrInvalidToken();
// "the domain must be a host name such as myapp.ngrok.app"
base::Error ErrInvalidDomain();
// "add your ngrok authtoken first"
base::Error ErrNoAuthtoken();

// The token trimmed of surrounding white space: 10 to 512 bytes, each from "!" to "~";
// anything else is ErrInvalidToken.
base::Result<std::string> NormalizeToken(std::string_view token);
// The bare lower-case host name ("HTTPS://Foo.Example.COM/" gives "foo.example.com"), or
// the empty text for no domain; a name that is not a host name of at most 253 bytes with at
// least one dot is ErrInvalidDomain.
base::Result<std::string> NormalizeDomain(std::string_view domain);
// "" for no token, "…" for a token of up to 8 bytes, else "…" and its last 4 bytes.
std::string TokenHint(std::string_view token);

// JSON forms (settings_json.cpp). Keys and omissions follow the settings file and the API.
void to_json(nlohmann::ordered_json& j, const Protection& p);
void to_json(nlohmann::ordered_json& j, const Settings& s);
void to_json(nlohmann::ordered_json& j, const ProtectionView& v);
void to_json(nlohmann::ordered_json& j, const SettingsView& v);
void DecodeJson(base::json::ObjectDecoder& d, Protection& p);
void DecodeJson(base::json::ObjectDecoder& d, Settings& s);
void DecodeJson(base::json::ObjectDecoder& d, Update& u);

}  // namespace rezaza::remoteaccess
