#include "engine/codex_provider.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/go_format.h"
#include "base/temp_folder.h"
#include "base/text.h"
#include "database/provider_repository.h"
#include "database/repository.h"
#include "engine/agent_session.h"
#include "engine/direct_provider.h"
#include "engine/session_manager.h"
#include "logging/logger.h"

namespace rezaza::server::agents {
namespace {

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string imageExtension(std::string_view media_type) {
  const std::string m = base::AsciiLower(media_type);
  if (m == "image/gif") return ".gif";
  if (m == "image/jpeg" || m == "image/jpg") return ".jpg";
  if (m == "image/webp") return ".webp";
  return ".png";
}

}  // namespace

std::string codexSandboxMode(const SessionOptions& options) {
  if (options.DangerouslySkipPermissions.value_or(false)) return "danger-full-access";
  const std::string mode = base::AsciiLower(base::TrimSpace(options.PermissionMode.value_or("")));
  if (SessionManager::isYOLOMode(mode) || mode == "allow-all") return "danger-full-access";
  if (mode == "read-only") return "read-only";
  return "workspace-write";
}

std::string codexReasoningEffort(const std::optional<std::string>& effort) {
  const std::string e = base::AsciiLower(base::TrimSpace(effort.value_or("")));
  for (std::string_view known : {"minimal", "low", "medium", "high", "xhigh", "max", "ultra", "persistent"}) {
    if (e == known) return e;
  }
  return "";
}

CodexConfig resolveCodexConfig(database::ProviderRepository* repo, const SessionOptions& options) {
  CodexConfig out{.APIKey = options.APIKey.value_or(""), .BaseURL = options.BaseURL.value_or("")};
  // A host the session named itself gets only the key the session brought: the stored and
  // the program's keys must never follow a URL that the session's creator may set.
  if (!out.BaseURL.empty()) return out;
  if (repo != nullptr) {
    for (std::string_view id : {"codex", "openai"}) {
      if (!out.APIKey.empty()) break;
      if (auto key = repo->GetProviderAPIKey(id); key && *key && !(*key)->empty()) {
        out.APIKey = **key;
        logging::Debug("Codex provider: resolved API key from provider {}", base::Quote(id));
      }
    }
    out.BaseURL = providerRowURL(*repo, "codex");
  }
  if (out.APIKey.empty()) out.APIKey = envText("CODEX_API_KEY");
  if (out.APIKey.empty()) out.APIKey = envText("OPENAI_API_KEY");
  return out;
}

CodexConfig SessionManager::resolveCodexConfig(const AgentSession& session) {
  SessionOptions options;
  {
    std::shared_lock lock(mu_);
    options = session.Options;
  }
  return agents::resolveCodexConfig(repo_ != nullptr ? &repo_->Provider : nullptr, options);
}

std::string codexPreamble(const Session& session) {
  std::string out(base::TrimSpace(session.Options.SystemPrompt.value_or("")));
  if (const std::string_view summary = base::TrimSpace(session.ContextSummary); !summary.empty()) {
    if (!out.empty()) out += "\n\n";
    out += "Context handed over from a previous session:\n";
    out += summary;
  }
  return out;
}

base::Result<std::pair<std::vector<CodexInput>, std::function<void()>>> codexInputsFromContent(
    const std::vector<ContentBlock>& blocks) {
  std::vector<CodexInput> inputs;
  // Shared by the clean-up: the folder goes when it runs, or when its last copy goes.
  std::shared_ptr<base::TempFolder> folder;
  bool has_text = false;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const ContentBlock& block = blocks[i];
    if (block.Type == "text" && !block.Text.empty()) {
      inputs.push_back({.Type = "text", .Text = block.Text});
      has_text = true;
      continue;
    }
    if (block.Type != "image" || !block.Source || block.Source->Data.empty()) continue;
    // Every way out below drops `folder`, which removes what was written so far.
    auto bytes = base::Base64Decode(block.Source->Data, base::Base64::kStd);
    if (!bytes) return base::Wrap(bytes.error(), "codex provider: invalid base64 image data");
    if (!folder) {
      auto made = base::TempFolder::Make(kCodexImageFolderPrefix);
      if (!made) return base::Wrap(made.error(), "codex provider: failed to create image temp dir");
      folder = std::make_shared<base::TempFolder>(std::move(*made));
    }
    auto path = folder->WriteFile(fmt::format("image-{}{}", i, imageExtension(block.Source->MediaType)), *bytes);
    if (!path) return base::Wrap(path.error(), "codex provider: failed to write image");
    inputs.push_back({.Type = "local_image", .Path = std::move(*path)});
  }
  if (!has_text && !inputs.empty()) {
    inputs.insert(inputs.begin(), CodexInput{.Type = "text", .Text = std::string(kCodexImagesOnlyText)});
  }
  std::function<void()> cleanup = [folder] {
    if (folder) folder->Remove();
  };
  return std::pair(std::move(inputs), std::move(cleanup));
}

}  // namespace rezaza::server::agents
