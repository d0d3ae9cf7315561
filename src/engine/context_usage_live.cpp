// SessionManager::GetContextUsage: the context-window usage that a session's live backend
// reports, with the few backend tests it needs.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/try.h"
#include "base/go_format.h"
#include "database/repository.h"
#include "engine/agent_session.h"
#include "engine/direct_provider.h"
#include "logging/logger.h"
#include "engine/context_usage.h"
#include "engine/session_manager.h"
#include "sdk/claude/client.h"
#include "sdk/claude/control_types.h"

namespace rezaza::server::agents {
namespace {

struct BackendFacts {
  std::string model;
  std::string model_name;
  std::string provider;
  std::string base_url;
};

}  // namespace

base::Result<std::optional<sdk::claude::ContextUsageResponse>> SessionManager::GetContextUsage(
    std::string_view session_id) {
  auto found = GetSession(session_id);
  if (!found) return base::Wrap(found.error(), "session not found");
  const std::shared_ptr<AgentSession>& session = *found;

  BackendFacts facts;
  {
    std::shared_lock lock(mu_);
    facts.model_name = session->ModelName;
    facts.model = !session->ModelName.empty() ? session->ModelName : session->Options.Model.value_or("");
    facts.provider = session->Options.Provider.value_or("");
    facts.base_url = session->Options.BaseURL.value_or("");
  }

  // Codex's usage as its running app server reported it, else from the thread's rollout.
  if (isCodexProvider(facts.provider, facts.model_name)) return std::optional(getCodexContextUsage(*session));

  if (!isClaudeModel(facts.model)) {
    // The direct-provider path serves every session whose provider URL is not an
    // Anthropic-compatible one.
    SessionOptions options;
    options.Provider = facts.provider;
    options.BaseURL = facts.base_url;
    if (shouldUseDirectProvider(options, facts.model_name)) {
      logging::Info("GetContextUsage: skipping for non-Claude direct provider model {}", facts.model);
      return std::optional<sdk::claude::ContextUsageResponse>();
    }
  }

  std::shared_ptr<sdk::claude::Client> client = session->GetClient();
  if (!client) return NoClaudeConnectionError();
  base::ContextPtr ctx;
  {
    std::shared_lock lock(mu_);
    ctx = session->ctx;
  }
  auto usage = client->GetContextUsage(ctx);
  if (!usage) return base::Wrap(usage.error(), "failed to get context usage");
  return std::optional(std::move(*usage));
}

}  // namespace rezaza::server::agents
