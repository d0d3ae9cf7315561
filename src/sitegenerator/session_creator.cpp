#include "sitegenerator/session_creator.h"

#include <utility>

#include "automation/handover.h"
#include "base/try.h"
#include "base/uuid.h"
#include "database/repository.h"
#include "engine/session_manager.h"
#include "logging/logger.h"
#include "providers/catalogue.h"
#include "providers/env_script.h"
#include "sitegenerator/site_generator.h"

namespace rezaza::sitegenerator {

namespace agents = server::agents;

SessionCreator::SessionCreator(SiteGenerator& generator, std::optional<std::string> owner)
    : generator_(generator), owner_(std::move(owner)) {}

base::Result<agents::SessionOptions> SessionCreator::specialistOptions(std::string_view project_id,
                                                                       std::string_view specialist_type,
                                                                       std::optional<std::string> system_prompt,
                                                                       bool with_credentials) {
  auto project = RZ_TRY_WRAP(generator_.GetProject(project_id), "failed to get project");
  auto workspace = RZ_TRY_WRAP(generator_.workspaceManager().GetWorkspace(project_id), "failed to get workspace");
  std::string dir;
  if (specialist_type == "designer") {
    dir = workspace.DesignPath;
  } else if (specialist_type == "implementer") {
    dir = workspace.ImplementationPath;
  } else {
    return base::Errorf("unknown specialist type: {}", specialist_type);
  }
  logging::Debug("Using workspace directory for {}specialist {}: {}", with_credentials ? "" : "handover ",
                 specialist_type, dir);

  agents::SessionOptions o;
  o.SystemPrompt = system_prompt && !system_prompt->empty()
                       ? std::move(*system_prompt)
                       : std::string(getSystemPromptForSpecialist(specialist_type));
  o.AgentName = fmt::format("Site {}", specialist_type);
  o.WorkingDirectory = dir;
  if (!project.Provider.empty()) {
    logging::Info("Setting provider to: {}", project.Provider);
    o.Provider = project.Provider;
    if (with_credentials) {
      ProviderAccess access = openProviderAccess(generator_, project.Provider, "Setting");
      o.APIKey = std::move(access.APIKey);
      o.BaseURL = std::move(access.BaseURL);
    }
  }
  if (!project.Model.empty()) {
    logging::Info("Setting model to: {}", project.Model);
    o.Model = project.Model;
  }
  o.ProjectID = std::string(project_id);
  o.DangerouslySkipPermissions = true;
  o.AllowDangerouslySkipPermissions = true;
  return o;
}

base::Result<std::string> SessionCreator::CreateSpecialistSession(std::string_view project_id,
                                                                  std::string_view specialist_type,
                                                                  std::optional<std::string> system_prompt) {
  agents::SessionManager* manager = generator_.sessionManager();
  if (manager == nullptr) return base::Error("session manager is not available");
  auto options = RZ_TRY(specialistOptions(project_id, specialist_type, std::move(system_prompt), true));
  const std::string id = base::NewUUID();
  const std::string dir = options.WorkingDirectory.value_or("");
  RZ_TRY_WRAP(manager->CreateSession(id, std::move(options)), "failed to create session");
  RZ_TRY(ClaimSession(id));
  std::string description;
  std::string provider;
  std::string model;
  if (auto project = generator_.GetProject(project_id)) {
    description = LogPreview(project->UserDescription);
    provider = project->Provider;
    model = project->Model;
  }
  logging::Info("Created specialist session {} for project {}, specialist {}", id, project_id, specialist_type);
  logging::Info("Session context: working_dir={}, user_description={}, provider={}, model={}", dir, description,
                provider, model);
  return id;
}

base::Result<std::string> SessionCreator::CreateSessionWithHandover(std::string_view project_id,
                                                                    std::string_view handover_token,
                                                                    std::string_view specialist_type,
                                                                    std::optional<std::string> system_prompt,
                                                                    std::string_view initial_prompt) {
  agents::Handovers* handovers = generator_.handovers();
  if (handovers == nullptr) return base::Error("handover service is not available");
  auto options = RZ_TRY(specialistOptions(project_id, specialist_type, std::move(system_prompt), false));
  const std::string provider = options.Provider.value_or("");
  const std::string model = options.Model.value_or("");
  agents::AcceptHandoverRequest request;
  request.Token = std::string(handover_token);
  request.NewSessionConfig = std::move(options);
  request.AutoStart = true;
  request.InitialPrompt = std::string(initial_prompt);
  request.KeepPermissions = true;
  request.Owner = owner_;
  auto accepted = RZ_TRY_WRAP(handovers->applyHandover(request), "failed to apply handover");
  logging::Info("Created specialist session {} via handover for specialist {} (provider: {}, model: {})",
                accepted.SessionID, specialist_type, provider, model);
  return accepted.SessionID;
}

base::Result<std::string> SessionCreator::CreateHandoverToken(std::string_view session_id, std::string note) {
  agents::Handovers* handovers = generator_.handovers();
  if (handovers == nullptr) return base::Error("handover service is not available");
  agents::HandoverOptions options{.IncludeMessages = true,
                                  .IncludeContext = true,
                                  .IncludeWorkingDir = true,
                                  .MessageLimit = agents::kDefaultHandoverMessageLimit,
                                  .HandoverNote = std::move(note),
                                  .ExpirationMinutes = agents::kDefaultHandoverMinutes,
                                  .PreserveYOLOMode = true,
                                  .PreserveAlwaysAllowRules = true};
  auto created = RZ_TRY(handovers->CreateHandover(session_id, std::move(options)));
  return std::move(created.HandoverToken);
}

void SessionCreator::ReleaseSession(std::string_view session_id) {
  agents::SessionManager* manager = generator_.sessionManager();
  if (manager == nullptr) return;
  auto record = manager->GetSessionRecord(session_id);
  if (!record) return;  // gone already
  if (record->Status != agents::kSessionStatusProcessing && record->Status != agents::kSessionStatusActive) return;
  logging::Info("🛑 Interrupting agent session {} that its phase gave up on", session_id);
  if (auto st = manager->InterruptSession(session_id); !st) {
    logging::Warning("Failed to interrupt session {}: {}", session_id, st.error().message());
  }
}

base::Status SessionCreator::ClaimSession(std::string_view session_id) {
  agents::SessionManager* manager = generator_.sessionManager();
  if (!owner_ || owner_->empty() || manager == nullptr) return base::OkStatus();
  RZ_TRY_WRAP(manager->SetSessionOwner(session_id, owner_), "failed to set session owner");
  return base::OkStatus();
}

ProviderAccess openProviderAccess(SiteGenerator& generator, std::string_view provider_id, std::string_view subject) {
  ProviderAccess out;
  auto config = getProviderConfig(generator, provider_id);
  if (!config) return out;
  if (config->HasAPIKey()) {
    // Stored keys are sealed: the session needs the plain key. Only its length is logged.
    auto key = generator.repo().Provider.OpenAPIKey(*config);
    if (!key) {
      logging::Warning("Failed to open the API key of provider {}: {}", provider_id, key.error().message());
    } else if (*key && !(*key)->empty()) {
      logging::Info("{} API key for provider {} (length: {})", subject, provider_id, (*key)->size());
      out.APIKey = std::move(**key);
    }
  }
  if (std::string url = getProviderBaseURL(provider_id, config); !url.empty()) {
    logging::Info("{} base URL for provider {}: {}", subject, provider_id, url);
    out.BaseURL = std::move(url);
  }
  return out;
}

std::optional<database::ProviderConfig> getProviderConfig(SiteGenerator& generator, std::string_view provider_id) {
  auto config = providers::GetProviderConfig(generator.repo().Provider, provider_id);
  if (!config) {
    logging::Warning("Failed to load provider config for {}: {}", provider_id, config.error().message());
    return std::nullopt;
  }
  logging::Info("Successfully loaded provider config for {}", provider_id);
  return std::move(*config);
}

std::string getProviderBaseURL(std::string_view provider_id, const std::optional<database::ProviderConfig>& config) {
  if (!config) return "";
  if (config->CustomURL && !config->CustomURL->empty()) return *config->CustomURL;
  if (config->BaseURL && !config->BaseURL->empty()) return *config->BaseURL;
  for (const auto& p : providers::GetAvailableProviders()) {
    if (p.ID == provider_id) return p.BaseURL;
  }
  return "";
}

}  // namespace rezaza::sitegenerator
