// The rule tables and the classification of tool names.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toolguard/toolguard.h"

namespace rezaza::toolguard {
namespace {

struct Rule {
  std::string_view name;
  bool confirm;
  std::string_view category;
  std::string_view effect;
};

// The program's own tools, by exact name.
constexpr std::array<Rule, 10> kToolRules{{
    {"gpu_launch", true, "spend", kEffectGPUStart},
    {"gpu_resume", true, "spend", kEffectGPUStart},
    {"gpu_resize", true, "spend", ""},
    {"gpu_create_volume", true, "spend", ""},
    {"gpu_push", true, "upload", ""},
    {"gpu_delete_volume", true, "destructive", ""},
    {"gpu_terminate", true, "destructive", kEffectGPURelease},
    {"gpu_stop", false, "", kEffectGPURelease},
    {"deploy_app", true, "deploy", ""},
    {"undeploy_app", true, "deploy", ""},
}};

// Actions of proxied tools, lower case.
constexpr std::array<Rule, 13> kActionRules{{
    {"create_pod", true, "spend", kEffectGPUStart},
    {"start_pod", true, "spend", kEffectGPUStart},
    {"resume_pod", true, "spend", kEffectGPUStart},
    {"update_pod", true, "spend", ""},
    {"resize_pod", true, "spend", ""},
    {"create_network_volume", true, "spend", ""},
    {"resize_network_volume", true, "spend", ""},
    {"update_network_volume", true, "spend", ""},
    {"create_endpoint", true, "spend", ""},
    {"update_endpoint", true, "spend", ""},
    {"delete_pod", true, "destructive", kEffectGPURelease},
    {"terminate_pod", true, "destructive", kEffectGPURelease},
    {"stop_pod", false, "", kEffectGPURelease},
}};

// Words of a proxied action that always ask; no effect.
struct Verb {
  std::string_view word;
  std::string_view category;
};
constexpr std::array<Verb, 17> kVerbs{{
    {"send", "send_message"},     {"invite", "send_message"},   {"post", "send_message"},
    {"publish", "deploy"},        {"deploy", "deploy"},         {"undeploy", "deploy"},
    {"sign", "signature"},        {"signature", "signature"},   {"write", "external_write"},
    {"delete", "destructive"},    {"destroy", "destructive"},   {"remove", "destructive"},
    {"terminate", "destructive"}, {"transfer", "spend"},        {"pay", "spend"},
    {"purchase", "spend"},        {"charge", "spend"},
}};

template <std::size_t N>
const Rule* find(const std::array<Rule, N>& table, std::string_view name) {
  for (const Rule& r : table)
    if (r.name == name) return &r;
  return nullptr;
}

const Verb* findVerb(std::string_view word) {
  for (const Verb& v : kVerbs)
    if (v.word == word) return &v;
  return nullptr;
}

Classification fromRule(std::string_view tool, const Rule& rule, std::string_view prefix) {
  return {std::string(tool), rule.confirm, std::string(rule.category), std::string(rule.effect),
          std::string(prefix) + std::string(rule.name)};
}

std::string lowerAction(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

}  // namespace

Classification Classify(std::string_view tool_name) {
  if (const Rule* r = find(kToolRules, tool_name)) return fromRule(tool_name, *r, "tool:");

  constexpr std::string_view kVornPrefix = "vorn_";
  const std::size_t sep = tool_name.rfind("__");
  const bool proxied = tool_name.starts_with(kVornPrefix) || sep != std::string_view::npos;
  if (!proxied) return {std::string(tool_name), false, "", "", ""};

  const std::string action =
      lowerAction(sep != std::string_view::npos ? tool_name.substr(sep + 2) : tool_name.substr(kVornPrefix.size()));
  if (const Rule* r = find(kActionRules, action)) return fromRule(tool_name, *r, "action:");

  std::string_view rest = action;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of("_-");
    const std::string_view word = rest.substr(0, cut);
    if (!word.empty()) {
      if (const Verb* v = findVerb(word))
        return {std::string(tool_name), true, std::string(v->category), "", "verb:" + std::string(word)};
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return {std::string(tool_name), false, "", "", ""};
}

std::vector<RuleInfo> Rules() {
  std::vector<RuleInfo> tools, actions, verbs;
  for (const Rule& r : kToolRules)
    tools.push_back({"tool", std::string(r.name), r.confirm, std::string(r.category), std::string(r.effect)});
  for (const Rule& r : kActionRules)
    actions.push_back({"action", std::string(r.name), r.confirm, std::string(r.category), std::string(r.effect)});
  for (const Verb& v : kVerbs) verbs.push_back({"verb", std::string(v.word), true, std::string(v.category), ""});
  std::vector<RuleInfo> out;
  for (auto* part : {&tools, &actions, &verbs}) {
    std::sort(part->begin(), part->end(), [](const RuleInfo& a, const RuleInfo& b) { return a.match < b.match; });
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

void to_json(base::json::Value& j, const RuleInfo& rule) {
  j = base::json::Value::object();
  j["kind"] = rule.kind;
  j["match"] = rule.match;
  j["confirm"] = rule.confirm;
  if (!rule.category.empty()) j["category"] = rule.category;
  if (!rule.effect.empty()) j["effect"] = rule.effect;
}

void to_json(base::json::Value& j, const Caps& caps) {
  j = base::json::Value::object();
  j["max_gpu_pods_per_session"] = caps.MaxGPUPodsPerSession;
  j["max_gpu_launches_per_day"] = caps.MaxGPULaunchesPerDay;
}

}  // namespace rezaza::toolguard
