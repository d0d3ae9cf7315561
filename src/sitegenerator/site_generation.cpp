// A generation's run, its cancellation and the generator's shutdown.
#include <utility>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/try.h"
#include "database/repository.h"
#include "engine/session_manager.h"
#include "logging/logger.h"
#include "sitegenerator/output_aggregator.h"
#include "sitegenerator/session_creator.h"
#include "sitegenerator/site_generator.h"

namespace rezaza::sitegenerator {

namespace {

constexpr std::string_view kCancelledByRun = "Generation cancelled by user";

// `sites` beside the artifact store.
std::string SitesDir(const std::string& artifact_store_path) {
  std::string parent = base::CleanPath(artifact_store_path);
  if (auto slash = parent.rfind('/'); slash != std::string::npos) {
    parent = slash == 0 ? "/" : parent.substr(0, slash);
  } else {
    parent = ".";
  }
  return base::JoinPath(parent, "sites");
}

}  // namespace

SiteGenerator::SiteGenerator(SiteGeneratorOptions o)
    : db_(o.db),
      repo_(o.repo),
      sessions_(o.sessions),
      handovers_(o.handovers),
      hub_(o.hub),
      artifact_store_path_(std::move(o.artifact_store_path)),
      log_dir_(std::move(o.log_dir)),
      workspace_manager_(SitesDir(artifact_store_path_), o.db, logging::Get()) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  shutdown_ctx_ = std::move(ctx);
  shutdown_cancel_ = std::move(cancel);
}

SiteGenerator::~SiteGenerator() { shutdown_cancel_(); }

std::unique_ptr<SiteGenerator> NewSiteGenerator(SiteGeneratorOptions options) {
  auto generator = std::make_unique<SiteGenerator>(std::move(options));
  logging::Info("Site generator initialized with specialist prompt support");
  return generator;
}

void SiteGenerator::SetPhases(GenerationPhases phases) {
  std::lock_guard lock(phases_mu_);
  phases_ = std::move(phases);
}

bool SiteGenerator::IsGenerating(std::string_view project_id) {
  std::lock_guard lock(cancel_mu_);
  return cancel_funcs_.contains(project_id);
}

void SiteGenerator::Shutdown() {
  logging::Info("Shutting down SiteGenerator...");
  {
    std::lock_guard lock(cancel_mu_);
    for (const auto& [id, cancel] : cancel_funcs_) {
      logging::Info("Cancelling generation for project {}", id);
      cancel();
    }
    cancel_funcs_.clear();
    run_ended_.notify_all();
  }
  shutdown_cancel_();
  runs_.Close();
  logging::Info("SiteGenerator shutdown complete");
}

base::Status SiteGenerator::failRun(const base::ContextPtr& gen, const std::string& project_id,
                                    std::string_view phase, const base::Error& cause) {
  if (gen->Done()) {
    (void)UpdateProjectStatus(project_id, "failed", std::string(kCancelledByRun));
    return base::Error("generation cancelled");
  }
  // "Orchestration failed: <cause>" for the project, "orchestration failed: <cause>" back.
  (void)UpdateProjectStatus(project_id, "failed", fmt::format("{} failed: {}", phase, cause.message()));
  std::string lower(phase);
  if (!lower.empty() && lower[0] >= 'A' && lower[0] <= 'Z') lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
  return base::Wrap(cause, lower + " failed");
}

base::Status SiteGenerator::StartGeneration(const base::ContextPtr& ctx, const std::string& project_id,
                                            const std::string& user_description, std::optional<std::string> owner) {
  if (project_id.empty()) return base::Error("project ID cannot be empty");
  RZ_TRY(checkProjectID(project_id));
  if (user_description.empty()) return base::Error("user description cannot be empty");

  auto [gen, cancel] = base::WithCancel(ctx);
  {
    // One generation per project: a second would replace the first's cancel function and
    // leave the first impossible to cancel.
    std::lock_guard lock(cancel_mu_);
    if (cancel_funcs_.contains(project_id)) {
      return base::Errorf("generation already running for project {}", project_id);
    }
    cancel_funcs_.emplace(project_id, cancel);
  }
  SessionCreator sessions(*this, std::move(owner));
  base::Status result = runGeneration(gen, project_id, user_description, sessions);
  {
    std::lock_guard lock(cancel_mu_);
    cancel_funcs_.erase(project_id);
    run_ended_.notify_all();
  }
  cancel();
  return result;
}

base::Status SiteGenerator::runGeneration(const base::ContextPtr& gen, const std::string& project_id,
                                          const std::string& user_description, SessionCreator& sessions) {
  auto log = getOrCreateProjectLogger(project_id);
  GenerationPhases phases;
  {
    std::lock_guard lock(phases_mu_);
    phases = phases_;
  }

  // Orchestration.
  std::unique_ptr<OrchestrationPhase> orchestration;
  if (phases.orchestration) orchestration = phases.orchestration(*this, sessions);
  base::Result<ExecutionPlan> plan = orchestration
                                         ? orchestration->StartOrchestration(gen, project_id, user_description)
                                         : base::Result<ExecutionPlan>(base::Error("site orchestration is not available yet"));
  if (!plan) return failRun(gen, project_id, "Orchestration", plan.error());
  if (auto st = StoreOrchestrationPlan(project_id, *plan); !st) {
    (void)UpdateProjectStatus(project_id, "failed", "Failed to store plan: " + st.error().message());
    return base::Wrap(st.error(), "failed to store plan");
  }

  // The specialists.
  std::unique_ptr<SpecialistSequence> sequence;
  if (phases.sequence) sequence = phases.sequence(*this, sessions, kSpecialistTimeout);
  base::Status executed = sequence ? sequence->ExecuteSpecialistSequence(gen, project_id)
                                   : base::Status(base::Error("the specialist sequence is not available yet"));
  if (!executed) {
    return failRun(gen, project_id, "Execution", executed.error());
  }

  // The final files. The sequence closed the project's logger at its end: lines from here on
  // go to a logger opened again, not to the closed one.
  log = getOrCreateProjectLogger(project_id);
  if (log) log->Info("📦 Starting output aggregation...");
  OutputAggregator aggregator(*this);
  auto artifacts = aggregator.AggregateSpecialistOutputs(project_id);
  if (!artifacts) {
    if (log) log->Error("Failed to aggregate outputs: {}", artifacts.error().message());
    (void)UpdateProjectStatus(project_id, "failed", "Output aggregation failed: " + artifacts.error().message());
    return base::Wrap(artifacts.error(), "failed to aggregate outputs");
  }
  if (log) {
    log->Info("✅ Outputs aggregated successfully");
    log->Debug("Artifacts: HTML={} bytes, CSS={} bytes, JS={} bytes", artifacts->HTMLContent.size(),
               artifacts->CSSContent.size(), artifacts->JSContent.size());
  }
  base::Status valid = aggregator.ValidateArtifacts(*artifacts);
  if (!valid && log) log->Warning("Artifact validation issues: {}", valid.error().message());

  if (log) log->Info("💾 Saving artifacts to disk...");
  auto final_dir = aggregator.SaveFinalArtifacts(project_id, *artifacts);
  if (!final_dir) {
    if (log) log->Error("Failed to save artifacts: {}", final_dir.error().message());
    (void)UpdateProjectStatus(project_id, "failed", "Failed to save artifacts: " + final_dir.error().message());
    return base::Wrap(final_dir.error(), "failed to save artifacts");
  }
  if (log) {
    log->Info("✅ Artifacts saved to: {}", *final_dir);
    log->Info("   - index.html: {} bytes", artifacts->HTMLContent.size());
    log->Info("   - styles.css: {} bytes", artifacts->CSSContent.size());
    log->Info("   - script.js: {} bytes", artifacts->JSContent.size());
  }
  // A run without a page is no finished site: the files written so far stay for a look.
  if (!valid) {
    (void)UpdateProjectStatus(project_id, "failed", "Artifact validation failed: " + valid.error().message());
    return base::Wrap(valid.error(), "artifact validation failed");
  }

  // The artifact rows hang on the last completed step.
  if (log) log->Info("📝 Recording artifacts to database...");
  auto steps = GetProjectSteps(project_id);
  if (!steps || steps->empty()) {
    if (log) log->Warning("Could not find steps to associate with artifacts");
  } else {
    std::int64_t step_id = 0;
    for (const auto& s : *steps) {
      if (s.Status == "completed" && s.ID > step_id) step_id = s.ID;
    }
    if (step_id == 0) {
      if (log) log->Warning("Could not find final completed step for artifact association");
    } else {
      struct Row {
        const std::string& content;
        std::string_view type, file, what;
      };
      for (const Row& r : {Row{artifacts->HTMLContent, "template_html", "index.html", "HTML"},
                           Row{artifacts->CSSContent, "intermediate_css", "styles.css", "CSS"},
                           Row{artifacts->JSContent, "intermediate_js", "script.js", "JS"}}) {
        if (r.content.empty()) continue;
        database::SiteArtifact row;
        row.ProjectID = project_id;
        row.StepID = step_id;
        row.ArtifactType = std::string(r.type);
        row.Filename = std::string(r.file);
        row.Content = r.content;
        row.FilePath = base::JoinPath(*final_dir, r.file);
        if (auto st = SaveArtifact(row); !st && log) {
          log->Warning("Failed to save {} artifact to DB: {}", r.what, st.error().message());
        }
      }
      if (log) log->Info("✅ All artifacts recorded to database");
    }
  }

  const base::Time done = base::Time::Now();
  RZ_TRY_WRAP(SetProjectCompletionTime(project_id, done), "failed to set completion time");
  (void)UpdateProjectStatus(project_id, "completed", "");

  base::json::Value sizes = base::json::Value::object();
  sizes["html_size"] = static_cast<std::int64_t>(artifacts->HTMLContent.size());
  sizes["css_size"] = static_cast<std::int64_t>(artifacts->CSSContent.size());
  sizes["js_size"] = static_cast<std::int64_t>(artifacts->JSContent.size());
  base::json::Value event = base::json::Value::object();
  event["type"] = "site_completed";
  event["project_id"] = project_id;
  event["completed_at"] = done.Unix();
  event["artifact_path"] = *final_dir;
  event["artifacts"] = std::move(sizes);
  broadcastEvent(project_id, std::move(event));
  if (log) {
    log->Info("🎊 Project generation completed successfully!");
    log->Info("📂 View your site at: {}", *final_dir);
  }
  return base::OkStatus();
}

base::Status SiteGenerator::CancelGeneration(std::string_view project_id) {
  if (project_id.empty()) return base::Error("project ID cannot be empty");
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lock(cancel_mu_);
    if (auto it = cancel_funcs_.find(project_id); it != cancel_funcs_.end()) cancel = it->second;
  }
  auto project = RZ_TRY_WRAP(GetProject(project_id), "project not found");
  if (project.Status != "running" && project.Status != "planning") {
    return base::Errorf("project is not running (status: {})", project.Status);
  }
  // The status first, then the run's context, then its sessions. The run, seeing its context
  // end, writes its own message over this one (so it must come after it), and a phase must
  // see its context ended before its agent is interrupted, or it would take the interrupted
  // agent for one that failed, or finished, by itself.
  if (auto st = UpdateProjectStatus(project_id, "failed", "Cancelled by user"); !st) {
    logging::Warning("Failed to update project status after cancellation: {}", st.error().message());
  }
  if (cancel) {
    (*cancel)();
    logging::Info("🛑 Cancelled active generation context for project {}", project_id);
  } else {
    logging::Warning("No active generation found for project {}; only its status is updated", project_id);
  }
  std::int64_t interrupted = 0;
  if (sessions_ != nullptr) {
    for (const auto& s : sessions_->ListSessions()) {
      if (!s.ProjectID || *s.ProjectID != project_id || s.Status == "ended") continue;
      logging::Info("🛑 Interrupting agent session {} for project {}", s.ID, project_id);
      if (auto st = sessions_->InterruptSession(s.ID); !st) {
        logging::Warning("Failed to interrupt session {}: {}", s.ID, st.error().message());
        continue;
      }
      ++interrupted;
    }
    if (interrupted > 0) logging::Info("🛑 Interrupted {} agent session(s) for project {}", interrupted, project_id);
  }
  base::json::Value data = base::json::Value::object();
  data["project_id"] = std::string(project_id);
  data["timestamp"] = base::Time::Now().Unix();
  data["message"] = std::string(kCancelledByRun);
  data["sessions_interrupted"] = interrupted;
  broadcastDirect("site_cancelled", std::move(data));
  logging::Info("✅ Cancelled generation for project {} ({} sessions interrupted)", project_id, interrupted);
  return base::OkStatus();
}

}  // namespace rezaza::sitegenerator
