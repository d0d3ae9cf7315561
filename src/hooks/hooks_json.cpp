#include "hooks/hooks_json.h"

namespace rezaza::hooks {

namespace json = base::json;

void to_json(json::Value& j, const Handler& h) {
  j = json::Value::object();
  json::Put(j, "type", h.Type);
  json::PutOmitEmpty(j, "command", h.Command);
  json::PutOmitEmpty(j, "url", h.URL);
  json::PutOmitEmpty(j, "prompt", h.Prompt);
  json::PutOmitEmpty(j, "timeout", h.Timeout);
  json::PutOmitEmpty(j, "async", h.Async);
  json::PutOmitEmpty(j, "shell", h.Shell);
  json::PutOmitEmpty(j, "model", h.Model);
  json::PutOmitEmpty(j, "headers", h.Headers);
  json::PutOmitEmpty(j, "allowedEnvVars", h.AllowedEnvVars);
}

void to_json(json::Value& j, const MatcherGroup& g) {
  j = json::Value::object();
  json::PutOmitEmpty(j, "matcher", g.Matcher);
  json::Value list = json::Value::array();
  for (const Handler& h : g.Hooks) list.push_back(h);
  j["hooks"] = std::move(list);
}

void to_json(json::Value& j, const ResolvedHook& h) {
  j = json::Value::object();
  json::Put(j, "event_name", h.EventName);
  json::PutOmitEmpty(j, "matcher", h.Matcher);
  json::Put(j, "handler", h.Handler);
  json::Put(j, "source", h.Source);
  json::PutOmitEmpty(j, "source_path", h.SourcePath);
}

void to_json(json::Value& j, const ValidationError& e) {
  j = json::Value::object();
  json::Put(j, "path", e.Path);
  json::Put(j, "message", e.Message);
}

void DecodeJson(json::ObjectDecoder& d, Handler& h) {
  d.Field("type", h.Type)
      .Field("command", h.Command)
      .Field("url", h.URL)
      .Field("prompt", h.Prompt)
      .Field("timeout", h.Timeout)
      .Field("async", h.Async)
      .Field("shell", h.Shell)
      .Field("model", h.Model)
      .Field("headers", h.Headers)
      .Field("allowedEnvVars", h.AllowedEnvVars);
}

void DecodeJson(json::ObjectDecoder& d, MatcherGroup& g) { d.Field("matcher", g.Matcher).Field("hooks", g.Hooks); }

void DecodeJson(json::ObjectDecoder& d, HooksConfig& c) {
  d.Field("hooks", c.Hooks).Field("disableAllHooks", c.DisableAllHooks);
}

}  // namespace rezaza::hooks
