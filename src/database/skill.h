// The record of the skills repository: a named, reusable instruction that an agent or the
// user can invoke, kept in `skills`, whether written by the user, proposed by an agent or
// found as a skill file on disk. JSON keys as sent to the UI and the agents; times as
// RFC 3339 text; an omitempty key is left out when the value is empty or absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::database {

struct Skill {
  std::string ID;                      // "id": a UUID
  std::string Name;                    // "name": unique; the key of upserts and lookups
  std::string Description;             // "description", omitempty
  std::string Scope;                   // "scope": "personal", "project" or "plugin"
  std::string Path;                    // "path": the skill file; empty for database-only skills
  std::string FrontmatterJSON;         // "frontmatter_json", omitempty: JSON object text
  std::string Body;                    // "body", omitempty
  bool UserInvocable = false;          // "user_invocable"
  bool DisableModelInvocation = false;  // "disable_model_invocation"
  std::string AllowedTools;            // "allowed_tools", omitempty
  std::string Model;                   // "model", omitempty
  std::string Effort;                  // "effort", omitempty: "low", "medium", "high", "max"
  std::string Context;                 // "context", omitempty
  std::string Agent;                   // "agent", omitempty
  std::string ArgumentHint;            // "argument_hint", omitempty
  std::string Shell;                   // "shell", omitempty: "bash", "powershell"
  base::Time CreatedAt;                // "created_at"
  base::Time UpdatedAt;                // "updated_at"
  // "created_by": "user", "api_key", "agent:<session id>" or "file:<path>".
  std::string CreatedBy;
  std::string Status;                     // "status": "approved", "pending" or "rejected"
  std::optional<std::string> ReviewedBy;  // "reviewed_by", omitempty
  std::optional<base::Time> ReviewedAt;   // "reviewed_at", omitempty

  bool operator==(const Skill&) const = default;
};

// The JSON form (skill_json.cpp).
void to_json(base::json::Value& j, const Skill& skill);

}  // namespace rezaza::database
