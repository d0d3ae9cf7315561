/*
 * Turns a connector's slug into environment variable names, and the JSON settings stored beside it
 * into variable values. GetEnvVarName reads a constant table and falls back to a derived name,
 * while EnvVarAliases and GetExtraEnvVars read maps that are built on first use. Nothing changes
 * these tables afterwards, so the functions can be called in any order.
 */
#include "connectors/env_vars.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"

namespace rezaza::connectors {
namespace {

struct EnvNameRow {
  std::string_view slug;
  std::string_view variable;
};

constexpr std::array<EnvNameRow, 19> kEnvNames{{
    {"anthropic", "ANTHROPIC_API_KEY"}, {"openai", "OPENAI_API_KEY"},    {"google_ai", "GOOGLE_AI_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},   {"mistral", "MISTRAL_API_KEY"},  {"openrouter", "OPENROUTER_API_KEY"},
    {"huggingface", "HF_TOKEN"},        {"github", "GITHUB_TOKEN"},      {"gitea", "GITEA_TOKEN"},
    {"linear", "LINEAR_API_KEY"},       {"slack", "SLACK_TOKEN"},        {"discord", "DISCORD_TOKEN"},
    {"sendgrid", "SENDGRID_API_KEY"},   {"webhook", "WEBHOOK_SECRET"},   {"vercel", "VERCEL_TOKEN"},
    {"supabase", "SUPABASE_KEY"},       {"stripe", "STRIPE_SECRET_KEY"}, {"sentry", "SENTRY_AUTH_TOKEN"},
    {"vorn", "VORN_API_KEY"},
}};

struct ExtraKeyMapping {
  std::string_view key;
  std::vector<std::string_view> variables;
};

const std::map<std::string_view, std::vector<ExtraKeyMapping>>& ExtraConfigVars() {
  // Allocated once and never freed, so the returned reference stays usable even while other static
  // objects are being destroyed.
  static const auto* const kMap = new std::map<std::string_view, std::vector<ExtraKeyMapping>>{
      {"vorn", {{"domain", {"VORN_DOMAIN", "VORNEX_DOMAIN"}}}},
  };
  return *kMap;
}

}  // namespace

std::string GetEnvVarName(std::string_view slug) {
  // The match is exact and case-sensitive: "github" gives "GITHUB_TOKEN", but "GitHub" misses the
  // row and becomes "GITHUB_API_KEY".
  for (const auto& row : kEnvNames) {
    if (row.slug == slug) return std::string(row.variable);
  }
  // Only ASCII letters change case, like Go's strings.ToUpper on the slugs in use.
  std::string name;
  // Eight is the length of "_API_KEY", so the whole derived name fits in one reservation.
  name.reserve(slug.size() + 8);
  for (char c : slug) {
    if (c == '-') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  name += "_API_KEY";
  return name;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& EnvVarAliases() {
  static const auto* const kAliases = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"vorn", {"VORNEX_API_KEY"}},
  };
  return *kAliases;
}

std::map<std::string, std::string> GetExtraEnvVars(std::string_view slug, std::string_view extra_config) {
  std::map<std::string, std::string> vars;
  auto mapping = ExtraConfigVars().find(slug);
  // Tested before parsing, so a slug without a mapping costs no parse.
  if (mapping == ExtraConfigVars().end() || extra_config.empty()) return vars;
  auto doc = base::json::Parse(extra_config);
  if (!doc.ok() || !doc->is_object()) return vars;
  for (const auto& [key, variables] : mapping->second) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    if (value.empty()) continue;
    // One value can feed several variables: for "vorn", {"domain":"abc"} sets both VORN_DOMAIN and
    // VORNEX_DOMAIN to "abc".
    for (auto variable : variables) vars[std::string(variable)] = value;
  }
  return vars;
}

}  // namespace rezaza::connectors
