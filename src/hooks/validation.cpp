#include <re2/re2.h>

#include "hooks/hooks.h"

namespace rezaza::hooks {
namespace {

struct RequiredField {
  std::string_view type;
  std::string Handler::*field;
  std::string_view key;
  std::string_view message;
};

constexpr RequiredField kRequiredFields[] = {
    {"command", &Handler::Command, "command", "command is required for command hooks"},
    {"http", &Handler::URL, "url", "url is required for http hooks"},
    {"prompt", &Handler::Prompt, "prompt", "prompt is required for prompt hooks"},
    {"agent", &Handler::Prompt, "prompt", "prompt is required for agent hooks"},
};

void validateHandler(std::string_view prefix, const Handler& h, std::vector<ValidationError>& out) {
  const std::string p(prefix);
  bool known = false;
  for (const RequiredField& r : kRequiredFields) {
    if (r.type != h.Type) continue;
    known = true;
    if ((h.*r.field).empty()) out.push_back({p + "." + std::string(r.key), std::string(r.message)});
  }
  if (!known) out.push_back({p + ".type", "must be one of: command, http, prompt, agent"});
  if (!h.Shell.empty() && h.Shell != "bash" && h.Shell != "powershell") {
    out.push_back({p + ".shell", "must be one of: bash, powershell"});
  }
  if (h.Timeout < 0) out.push_back({p + ".timeout", "timeout must be non-negative"});
}

}  // namespace

std::vector<ValidationError> ValidateResolvedHook(const ResolvedHook& hook) {
  std::vector<ValidationError> out;
  if (!IsHookEvent(hook.EventName)) out.push_back({"event_name", "unknown hook event: " + hook.EventName});
  if (!hook.Matcher.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(hook.Matcher, options);
    if (!re.ok()) out.push_back({"matcher", "invalid regex: " + re.error()});
  }
  validateHandler("handler", hook.Handler, out);
  return out;
}

}  // namespace rezaza::hooks
