#include "remoteaccess/settings.h"

#include "base/json_codec.h"
#include "remoteaccess/status.h"

namespace rezaza::remoteaccess {

namespace json = base::json;

void to_json(json::Value& j, const Protection& p) {
  j = json::Value::object();
  json::Put(j, "mode", p.Mode);
  json::PutOmitEmpty(j, "oauth_provider", p.OAuthProvider);
  json::PutOmitEmpty(j, "allow_emails", p.AllowEmails);
  json::PutOmitEmpty(j, "allow_domains", p.AllowDomains);
  json::PutOmitEmpty(j, "basic_user", p.BasicUser);
  json::PutOmitEmpty(j, "basic_password", p.BasicPassword);
}

void to_json(json::Value& j, const Settings& s) {
  j = json::Value::object();
  json::PutOmitEmpty(j, "authtoken", s.AuthToken);
  json::PutOmitEmpty(j, "domain", s.Domain);
  json::Put(j, "autostart", s.Autostart);
  json::Put(j, "protection", s.Protection);
  json::Put(j, "updated_at", s.UpdatedAt);
}

void to_json(json::Value& j, const ProtectionView& v) {
  j = json::Value::object();
  json::Put(j, "mode", v.Mode);
  json::PutOmitEmpty(j, "oauth_provider", v.OAuthProvider);
  json::PutOmitEmpty(j, "allow_emails", v.AllowEmails);
  json::PutOmitEmpty(j, "allow_domains", v.AllowDomains);
  json::PutOmitEmpty(j, "basic_user", v.BasicUser);
  json::Put(j, "basic_password_set", v.BasicPasswordSet);
}

void to_json(json::Value& j, const SettingsView& v) {
  j = json::Value::object();
  json::Put(j, "token_set", v.TokenSet);
  json::PutOmitEmpty(j, "token_hint", v.TokenHint);
  json::PutOmitEmpty(j, "token_source", v.TokenSource);
  json::PutOmitEmpty(j, "domain", v.Domain);
  json::PutOmitEmpty(j, "env_domain", v.EnvDomain);
  json::Put(j, "autostart", v.Autostart);
  json::Put(j, "protection", v.Protection);
  json::PutOmitEmpty(j, "load_error", v.LoadError);
}

void DecodeJson(json::ObjectDecoder& d, Protection& p) {
  d.Field("mode", p.Mode)
      .Field("oauth_provider", p.OAuthProvider)
      .Field("allow_emails", p.AllowEmails)
      .Field("allow_domains", p.AllowDomains)
      .Field("basic_user", p.BasicUser)
      .Field("basic_password", p.BasicPassword);
}

void DecodeJson(json::ObjectDecoder& d, Settings& s) {
  d.Field("authtoken", s.AuthToken)
      .Field("domain", s.Domain)
      .Field("autostart", s.Autostart)
      .Field("protection", s.Protection)
      .Field("updated_at", s.UpdatedAt);
}

void DecodeJson(json::ObjectDecoder& d, Update& u) {
  d.Field("authtoken", u.AuthToken)
      .Field("domain", u.Domain)
      .Field("autostart", u.Autostart)
      .Field("protection", u.Protection);
}

void to_json(json::Value& j, const Status& s) {
  j = json::Value::object();
  json::Put(j, "status", s.State);
  json::Put(j, "provider", s.Provider);
  json::PutOmitEmpty(j, "public_url", s.PublicURL);
  json::PutOmitEmpty(j, "domain", s.Domain);
  json::PutOmitEmpty(j, "region", s.Region);
  json::PutOmitEmpty(j, "connected_since", s.ConnectedSince);
  json::PutOmitEmpty(j, "error", s.Error);
  json::PutOmitEmpty(j, "message", s.Message);
  json::PutOmitEmpty(j, "next_retry_at", s.NextRetryAt);
  json::PutOmitEmpty(j, "attempt", s.Attempt);
  json::Put(j, "running", s.Running);
}

}  // namespace rezaza::remoteaccess
