// How a guarded call is shown to the user: its arguments, its estimated cost and the
// approval question.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "toolguard/toolguard.h"

namespace rezaza::toolguard {
namespace {

constexpr std::size_t kMaxSummaryArgs = 12;
constexpr std::size_t kMaxValueRunes = 160;
constexpr std::size_t kMaxSummaryBytes = 1500;
constexpr std::string_view kEllipsis = "…";

constexpr std::array<std::string_view, 9> kSecretNameParts{
    "token", "secret", "password", "passwd", "api_key", "apikey", "authorization", "credential", "private_key"};

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool secretLooking(std::string_view name) {
  const std::string l = lowerText(name);
  return std::any_of(kSecretNameParts.begin(), kSecretNameParts.end(),
                     [&](std::string_view part) { return l.find(part) != std::string::npos; });
}

// The first `max` code points of `s`, followed by "…" when something was cut.
std::string cutRunes(const std::string& s, std::size_t max) {
  std::size_t pos = 0, runes = 0;
  while (pos < s.size() && runes < max) {
    pos += base::DecodeRune(std::string_view(s).substr(pos)).width;
    ++runes;
  }
  if (pos >= s.size()) return s;
  return s.substr(0, pos) + std::string(kEllipsis);
}

std::string_view categoryDescription(std::string_view category) {
  struct Entry {
    std::string_view category, description;
  };
  static constexpr std::array<Entry, 7> kDescriptions{{
      {"spend", "spends money"},
      {"upload", "uploads local files to a remote machine"},
      {"deploy", "deploys or removes a deployment"},
      {"send_message", "sends a message to people"},
      {"signature", "signs or requests a signature"},
      {"external_write", "writes data in an external system"},
      {"destructive", "deletes or destroys remote resources"},
  }};
  for (const Entry& e : kDescriptions)
    if (e.category == category) return e.description;
  return "is a high-impact action";
}

const base::json::Value* member(const base::json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string SummarizeArgs(const base::json::Value& args) {
  if (!args.is_object() || args.empty()) return "(no arguments)";
  std::vector<std::string> names;
  names.reserve(args.size());
  for (auto it = args.begin(); it != args.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());

  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i == kMaxSummaryArgs) {
      out += fmt::format("… and {} more argument(s)", names.size() - i);
      break;
    }
    const base::json::Value& v = args.at(names[i]);
    std::string value;
    if (secretLooking(names[i])) {
      value = "[redacted]";
    } else if (v.is_string()) {
      value = v.get<std::string>();
    } else {
      value = base::json::Dump(v);
    }
    std::replace(value.begin(), value.end(), '\n', ' ');
    value = cutRunes(value, kMaxValueRunes);
    out += fmt::format("• {}: {}\n", names[i], value);
    if (out.size() > kMaxSummaryBytes) {
      out += kEllipsis;
      break;
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string EstimateCost(std::string_view tool_name, const base::json::Value& args) {
  if (tool_name == "gpu_launch") {
    struct Tier {
      std::string_view name, price;
    };
    static constexpr std::array<Tier, 3> kTiers{{
        {"starter", "~$0.39/hr (RTX 4090) while running"},
        {"pro", "~$1.64/hr (A100 80GB) while running"},
        {"beast", "~$3.49/hr (H100 80GB) while running"},
    }};
    if (const auto* tier = member(args, "tier"); tier != nullptr && tier->is_string()) {
      const std::string want = lowerText(tier->get<std::string>());
      for (const Tier& t : kTiers)
        if (t.name == want) return std::string(t.price) + ", plus storage";
    }
    return "$0.39–$3.49/hr depending on the tier, plus storage";
  }
  if (tool_name == "gpu_resize") return "larger storage is billed per GB for as long as it exists";
  if (tool_name == "gpu_resume") return "GPU billing restarts at the pod's hourly rate";
  if (tool_name == "gpu_create_volume") {
    if (const auto* size = member(args, "size_gb"); size != nullptr && size->is_number()) {
      const double gb = size->get<double>();
      return fmt::format("~${:.2f}/month ({:.0f} GB at ~$0.07/GB/month)", gb * 0.07, gb);
    }
    return "~$0.07/GB/month";
  }
  const Classification c = Classify(tool_name);
  if (c.category == "spend") {
    return c.effect == kEffectGPUStart ? "billed per hour by the provider for the chosen GPU while it runs"
                                       : "may add charges with the provider";
  }
  return "";
}

std::string Question(std::string_view tool_name, const base::json::Value& args) {
  const Classification c = Classify(tool_name);
  std::string q = fmt::format("The agent wants to run {}, which {}. Allow it?\n\n{}", tool_name,
                              categoryDescription(c.category), SummarizeArgs(args));
  if (std::string cost = EstimateCost(tool_name, args); !cost.empty()) q += "\n\nEstimated cost: " + cost;
  return q;
}

base::json::Value AskInput(std::string_view tool_name, const base::json::Value& args) {
  base::json::Value approve = base::json::Value::object();
  approve["label"] = "Approve";
  approve["description"] = "Run " + std::string(tool_name) + " now";
  base::json::Value deny = base::json::Value::object();
  deny["label"] = "Deny";
  deny["description"] = "Block this call; the agent is told you declined";

  base::json::Value question = base::json::Value::object();
  question["question"] = Question(tool_name, args);
  question["header"] = "Approval";
  question["options"] = base::json::Value::array({approve, deny});
  question["multiSelect"] = false;

  base::json::Value input = base::json::Value::object();
  input["questions"] = base::json::Value::array({question});
  return input;
}

}  // namespace rezaza::toolguard
