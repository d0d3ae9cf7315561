// The records of the pack registry: a pack (a bundle of skills and agent-CLI hooks, with an
// optional setup command) and the installation manifest `packs.json`. JSON keys as the REST
// API and the manifest file use them; omitempty keys are left out when empty.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::packs {

struct PackSkill {
  std::string Name;                     // "name"
  std::string Description;              // "description"
  std::string Body;                     // "body": Markdown instructions
  std::string ArgumentHint;             // "argument_hint", omitempty
  std::string AllowedTools;             // "allowed_tools", omitempty
  std::string Model;                    // "model", omitempty
  std::string Effort;                   // "effort", omitempty
  std::string Context;                  // "context", omitempty
  std::string Agent;                    // "agent", omitempty
  bool DisableModelInvocation = false;  // "disable_model_invocation", omitempty
};

struct PackHook {
  std::string EventName;    // "event_name": a hook event such as "PreToolUse"
  std::string Matcher;      // "matcher", omitempty
  std::string Type;         // "type": "command", "prompt" or "http"
  std::string Command;      // "command", omitempty: the shell command, or an http hook's URL
  std::string Prompt;       // "prompt", omitempty
  int Timeout = 0;          // "timeout", omitempty: seconds
  std::string Description;  // "description", omitempty: shown to the user, never written
};

struct Pack {
  std::string Name;          // "name": the registry key, folder and tag word
  std::string DisplayName;   // "display_name"
  std::string Description;   // "description"
  std::string Version;       // "version"
  std::string Category;      // "category"
  std::string Icon;          // "icon"
  std::vector<PackSkill> Skills;  // "skills", omitempty
  std::vector<PackHook> Hooks;    // "hooks", omitempty
  std::string SetupCommand;  // "setup_command", omitempty: a bash script
  bool RequiresProject = false;  // "requires_project", omitempty
};

// One installation as `packs.json` keeps it.
struct InstalledPack {
  static constexpr std::string_view kJsonTypeName = "packs.InstalledPack";
  std::string PackName;    // "pack_name"
  std::string Version;     // "version"
  std::string Scope;       // "scope"
  std::string ProjectDir;  // "project_dir", omitempty
  base::Time InstalledAt;  // "installed_at"
  int SkillCount = 0;      // "skill_count"
  int HookCount = 0;       // "hook_count"
};

struct PackManifest {
  static constexpr std::string_view kJsonTypeName = "packs.PackManifest";
  std::vector<InstalledPack> InstalledPacks;  // "installed_packs": always written
  base::Time UpdatedAt;                       // "updated_at"
};

// JSON forms (pack_json.cpp).
void to_json(base::json::Value& j, const PackSkill& s);
void to_json(base::json::Value& j, const PackHook& h);
void to_json(base::json::Value& j, const Pack& p);
void to_json(base::json::Value& j, const InstalledPack& p);
void to_json(base::json::Value& j, const PackManifest& m);

}  // namespace rezaza::packs

namespace rezaza::base::json {
class ObjectDecoder;
}

namespace rezaza::packs {
void DecodeJson(base::json::ObjectDecoder& d, InstalledPack& p);
void DecodeJson(base::json::ObjectDecoder& d, PackManifest& m);
}  // namespace rezaza::packs
