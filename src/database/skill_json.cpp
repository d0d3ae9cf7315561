#include "database/skill.h"

#include "base/json_codec.h"

namespace rezaza::database {

void to_json(base::json::Value& j, const Skill& s) {
  namespace json = base::json;
  j = json::Value::object();
  json::Put(j, "id", s.ID);
  json::Put(j, "name", s.Name);
  json::PutOmitEmpty(j, "description", s.Description);
  json::Put(j, "scope", s.Scope);
  json::Put(j, "path", s.Path);
  json::PutOmitEmpty(j, "frontmatter_json", s.FrontmatterJSON);
  json::PutOmitEmpty(j, "body", s.Body);
  json::Put(j, "user_invocable", s.UserInvocable);
  json::Put(j, "disable_model_invocation", s.DisableModelInvocation);
  json::PutOmitEmpty(j, "allowed_tools", s.AllowedTools);
  json::PutOmitEmpty(j, "model", s.Model);
  json::PutOmitEmpty(j, "effort", s.Effort);
  json::PutOmitEmpty(j, "context", s.Context);
  json::PutOmitEmpty(j, "agent", s.Agent);
  json::PutOmitEmpty(j, "argument_hint", s.ArgumentHint);
  json::PutOmitEmpty(j, "shell", s.Shell);
  json::Put(j, "created_at", s.CreatedAt);
  json::Put(j, "updated_at", s.UpdatedAt);
  json::Put(j, "created_by", s.CreatedBy);
  json::Put(j, "status", s.Status);
  json::PutOmitEmpty(j, "reviewed_by", s.ReviewedBy);
  json::PutOmitEmpty(j, "reviewed_at", s.ReviewedAt);
}

}  // namespace rezaza::database
