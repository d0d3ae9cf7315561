#include "base/json_codec.h"
#include "skills/skills.h"

namespace rezaza::skills {

namespace json = base::json;

void to_json(json::Value& j, const HookConfig& h) {
  j = json::Value::object();
  json::Put(j, "type", h.Type);
  json::PutOmitEmpty(j, "command", h.Command);
  json::PutOmitEmpty(j, "url", h.URL);
  json::PutOmitEmpty(j, "prompt", h.Prompt);
  json::PutOmitEmpty(j, "timeout", h.Timeout);
  json::PutOmitEmpty(j, "async", h.Async);
  json::PutOmitEmpty(j, "shell", h.Shell);
  json::PutOmitEmpty(j, "headers", h.Headers);
}

void to_json(json::Value& j, const HookMatcherGroup& g) {
  j = json::Value::object();
  json::PutOmitEmpty(j, "matcher", g.Matcher);
  json::Put(j, "hooks", g.Hooks);
}

void to_json(json::Value& j, const SkillFrontmatter& f) {
  j = json::Value::object();
  json::Put(j, "name", f.Name);
  json::Put(j, "description", f.Description);
  json::PutOmitEmpty(j, "argument_hint", f.ArgumentHint);
  json::Put(j, "disable_model_invocation", f.DisableModelInvocation);
  json::Put(j, "user_invocable", f.UserInvocable);
  json::PutOmitEmpty(j, "allowed_tools", f.AllowedTools);
  json::PutOmitEmpty(j, "model", f.Model);
  json::PutOmitEmpty(j, "effort", f.Effort);
  json::PutOmitEmpty(j, "context", f.Context);
  json::PutOmitEmpty(j, "agent", f.Agent);
  json::PutOmitEmpty(j, "shell", f.Shell);
  json::PutOmitEmpty(j, "hooks", f.Hooks);
}

void to_json(json::Value& j, const ParsedSkill& s) {
  j = json::Value::object();
  json::Put(j, "frontmatter", s.Frontmatter);
  json::Put(j, "body", s.Body);
  json::Put(j, "file_path", s.FilePath);
  json::Put(j, "dir_path", s.DirPath);
  json::Put(j, "scope", s.Scope);
}

void to_json(json::Value& j, const ValidationError& e) {
  j = json::Value::object();
  json::Put(j, "field", e.Field);
  json::Put(j, "message", e.Message);
}

void to_json(json::Value& j, const SkillTemplate& t) {
  const SkillFrontmatter& f = t.Frontmatter;
  std::map<std::string, json::Value> fm{{"name", f.Name}, {"description", f.Description}};
  const auto putText = [&](const char* key, const std::string& v) {
    if (!v.empty()) fm[key] = v;
  };
  putText("argument-hint", f.ArgumentHint);
  if (f.DisableModelInvocation) fm["disable-model-invocation"] = true;
  putText("context", f.Context);
  putText("agent", f.Agent);
  putText("allowed-tools", f.AllowedTools);
  putText("effort", f.Effort);
  putText("model", f.Model);
  putText("shell", f.Shell);
  j = json::Value::object();
  json::Put(j, "name", t.Name);
  json::Put(j, "description", t.Description);
  json::Put(j, "category", t.Category);
  json::Put(j, "frontmatter", fm);
  json::Put(j, "body", t.Body);
}

void DecodeJson(json::ObjectDecoder& d, HookConfig& h) {
  d.Field("type", h.Type)
      .Field("command", h.Command)
      .Field("url", h.URL)
      .Field("prompt", h.Prompt)
      .Field("timeout", h.Timeout)
      .Field("async", h.Async)
      .Field("shell", h.Shell)
      .Field("headers", h.Headers);
}

void DecodeJson(json::ObjectDecoder& d, HookMatcherGroup& g) { d.Field("matcher", g.Matcher).Field("hooks", g.Hooks); }

void DecodeJson(json::ObjectDecoder& d, SkillFrontmatter& f) {
  d.Field("name", f.Name)
      .Field("description", f.Description)
      .Field("argument_hint", f.ArgumentHint)
      .Field("disable_model_invocation", f.DisableModelInvocation)
      .Field("user_invocable", f.UserInvocable)
      .Field("allowed_tools", f.AllowedTools)
      .Field("model", f.Model)
      .Field("effort", f.Effort)
      .Field("context", f.Context)
      .Field("agent", f.Agent)
      .Field("shell", f.Shell)
      .Field("hooks", f.Hooks);
}

std::string FrontmatterJSON(const SkillFrontmatter& f) { return json::Dump(json::Value(f)); }

}  // namespace rezaza::skills
