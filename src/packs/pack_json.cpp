#include "base/json_codec.h"
#include "packs/pack.h"

namespace rezaza::packs {

namespace json = base::json;

void to_json(json::Value& j, const PackSkill& s) {
  j = json::Value::object();
  json::Put(j, "name", s.Name);
  json::Put(j, "description", s.Description);
  json::Put(j, "body", s.Body);
  json::PutOmitEmpty(j, "argument_hint", s.ArgumentHint);
  json::PutOmitEmpty(j, "allowed_tools", s.AllowedTools);
  json::PutOmitEmpty(j, "model", s.Model);
  json::PutOmitEmpty(j, "effort", s.Effort);
  json::PutOmitEmpty(j, "context", s.Context);
  json::PutOmitEmpty(j, "agent", s.Agent);
  json::PutOmitEmpty(j, "disable_model_invocation", s.DisableModelInvocation);
}

void to_json(json::Value& j, const PackHook& h) {
  j = json::Value::object();
  json::Put(j, "event_name", h.EventName);
  json::PutOmitEmpty(j, "matcher", h.Matcher);
  json::Put(j, "type", h.Type);
  json::PutOmitEmpty(j, "command", h.Command);
  json::PutOmitEmpty(j, "prompt", h.Prompt);
  json::PutOmitEmpty(j, "timeout", h.Timeout);
  json::PutOmitEmpty(j, "description", h.Description);
}

void to_json(json::Value& j, const Pack& p) {
  j = json::Value::object();
  json::Put(j, "name", p.Name);
  json::Put(j, "display_name", p.DisplayName);
  json::Put(j, "description", p.Description);
  json::Put(j, "version", p.Version);
  json::Put(j, "category", p.Category);
  json::Put(j, "icon", p.Icon);
  json::PutOmitEmpty(j, "skills", p.Skills);
  json::PutOmitEmpty(j, "hooks", p.Hooks);
  json::PutOmitEmpty(j, "setup_command", p.SetupCommand);
  json::PutOmitEmpty(j, "requires_project", p.RequiresProject);
}

void to_json(json::Value& j, const InstalledPack& p) {
  j = json::Value::object();
  json::Put(j, "pack_name", p.PackName);
  json::Put(j, "version", p.Version);
  json::Put(j, "scope", p.Scope);
  json::PutOmitEmpty(j, "project_dir", p.ProjectDir);
  json::Put(j, "installed_at", p.InstalledAt);
  json::Put(j, "skill_count", p.SkillCount);
  json::Put(j, "hook_count", p.HookCount);
}

void to_json(json::Value& j, const PackManifest& m) {
  j = json::Value::object();
  json::Put(j, "installed_packs", m.InstalledPacks);
  json::Put(j, "updated_at", m.UpdatedAt);
}

void DecodeJson(json::ObjectDecoder& d, InstalledPack& p) {
  d.Field("pack_name", p.PackName)
      .Field("version", p.Version)
      .Field("scope", p.Scope)
      .Field("project_dir", p.ProjectDir)
      .Field("installed_at", p.InstalledAt)
      .Field("skill_count", p.SkillCount)
      .Field("hook_count", p.HookCount);
}

void DecodeJson(json::ObjectDecoder& d, PackManifest& m) {
  d.Field("installed_packs", m.InstalledPacks).Field("updated_at", m.UpdatedAt);
}

}  // namespace rezaza::packs
