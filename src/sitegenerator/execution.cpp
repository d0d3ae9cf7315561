#include "sitegenerator/execution.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automation/handover.h"
#include "base/duration.h"
#include "base/json_codec.h"
#include "engine/session_manager.h"
#include "engine/session_storage.h"
#include "logging/logger.h"
#include "server/text.h"
#include "logging/project_logger.h"
#include "sitegenerator/clock_limit.h"
#include "sitegenerator/orchestration.h"
#include "sitegenerator/session_creator.h"

namespace rezaza::sitegenerator {

namespace agents = server::agents;

namespace {

// 40 heavy horizontal lines (U+2501).
constexpr std::string_view kSeparator =
    "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━";

// What follows the designer's output in the implementer's first prompt. It repeats what the
// implementer's system prompt asks for: the Nuxt project built in its own folder and the
// answer whose "generated_path" names the generated site.
constexpr std::string_view kImplementerInstructions = R"(## IMPLEMENTER INSTRUCTIONS

The designer's specification above is your input; build the site exactly as your system prompt
describes:
1. Create the Nuxt project with the Nuxt UI template in your working directory and turn
   server-side rendering off.
2. Apply the design's colours, typography and layout in the theme, and write every designed
   page with the specified components and real content from the user's description,
   responsive and production-ready.
3. Run the static generation so that `.output/public/` in your working directory holds the
   finished site, and check that its `index.html` exists.

Answer with valid JSON only: no Markdown, no explanations, no code fences. Give
"generated_path" as the path of the generated site (`.output/public` in your working
directory) along with the other keys your system prompt lists.
)";

// A duration rounded to whole seconds, in Go's text form.
std::string WholeSeconds(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

// The stored step of a plan step: the first with the stored number n + 1.
database::SiteStep* StoredStep(std::vector<database::SiteStep>& steps, const PlanStep& step) {
  for (auto& s : steps) {
    if (s.StepNumber == step.StepNumber + 1) return &s;
  }
  return nullptr;
}

}  // namespace

ExecutionManager::ExecutionManager(SiteGenerator& generator, SessionCreator& sessions,
                                   std::chrono::seconds specialist_timeout,
                                   std::shared_ptr<agents::AutomationClock> clock)
    : generator_(generator),
      sessions_(sessions),
      timeout_(specialist_timeout),
      clock_(clock ? std::move(clock) : agents::SystemAutomationClock()) {}

std::unique_ptr<ExecutionManager> NewExecutionManager(SiteGenerator& generator, SessionCreator& sessions,
                                                      std::chrono::seconds specialist_timeout,
                                                      std::shared_ptr<agents::AutomationClock> clock) {
  return std::make_unique<ExecutionManager>(generator, sessions, specialist_timeout, std::move(clock));
}

GenerationPhases NewGenerationPhases(std::shared_ptr<agents::AutomationClock> clock) {
  return GenerationPhases{
      .orchestration = [clock](SiteGenerator& generator, SessionCreator& sessions) -> std::unique_ptr<OrchestrationPhase> {
        return NewOrchestrationService(generator, sessions, std::nullopt, clock);
      },
      .sequence = [clock](SiteGenerator& generator, SessionCreator& sessions,
                          std::chrono::seconds timeout) -> std::unique_ptr<SpecialistSequence> {
        return NewExecutionManager(generator, sessions, timeout, clock);
      }};
}

base::Status ExecutionManager::ExecuteSpecialistSequence(const base::ContextPtr& ctx, const std::string& project_id) {
  auto log = generator_.getOrCreateProjectLogger(project_id);
  if (log) log->Info("🚀 Starting specialist sequence execution");
  RZ_TRY_WRAP(generator_.GetProject(project_id), "failed to get project");
  auto plan = RZ_TRY_WRAP(generator_.GetOrchestrationPlan(project_id), "failed to get orchestration plan");
  if (log) log->Info("Execution plan: {} specialists to execute", plan.Steps.size());
  // The project's message is for failures: a running project carries none.
  if (auto st = generator_.UpdateProjectStatus(project_id, "running", ""); !st && log) {
    log->Error("Failed to update project status: {}", st.error().message());
  }
  auto steps = RZ_TRY_WRAP(generator_.GetProjectSteps(project_id), "failed to get project steps");

  std::string previous_session;
  std::string previous_output;
  const std::size_t total = plan.Steps.size();
  for (std::size_t i = 0; i < total; ++i) {
    const PlanStep& step = plan.Steps[i];
    const std::int64_t stored_number = step.StepNumber + 1;
    const StepInfo info = GetStepInfo(step.SpecialistType);
    if (log) {
      log->Info("{}", kSeparator);
      log->Info("📍 Step {}/{}: {} (DB step {})", step.StepNumber, total, step.SpecialistType, stored_number);
      log->Info("{}", kSeparator);
    }
    database::SiteStep* record = StoredStep(steps, step);
    const base::Time started = base::Time::Now();
    if (record != nullptr) {
      record->Status = "running";
      record->StartedAt = started;
      (void)generator_.UpdateStep(*record);
    }
    base::json::Value extra = base::json::Value::object();
    extra["step_name"] = info.Name;
    extra["description"] = info.Description;
    extra["icon"] = info.Icon;
    extra["estimated_time"] = step.TimeEstimate;
    generator_.broadcastStepProgress(project_id, stored_number, step.SpecialistType, "started", extra);

    StepResult result = executeSpecialistStep(ctx, project_id, previous_session, previous_output, i == 0, step);
    if (!result.output) {
      const base::Error& err = result.output.error();
      if (log) log->Error("❌ Specialist {} FAILED: {}", step.SpecialistType, err.message());
      if (record != nullptr) {
        if (result.session_id != agents::kNilSessionID) {
          record->AgentSessionID = result.session_id;
          if (log) log->Info("Session ID saved for failed step: {}", result.session_id);
        }
        record->Status = "failed";
        record->ErrorMessage = err.message();
        record->CompletedAt = base::Time::Now();
        (void)generator_.UpdateStep(*record);
      }
      (void)generator_.UpdateProjectStatus(project_id, "failed",
                                           fmt::format("Specialist {} failed: {}", step.SpecialistType, err.message()));
      base::json::Value failed = base::json::Value::object();
      failed["error"] = err.message();
      failed["step_name"] = info.Name;
      failed["session_id"] = result.session_id;
      generator_.broadcastStepProgress(project_id, stored_number, step.SpecialistType, "failed", failed);
      return err;
    }

    std::string output = std::move(*result.output);
    base::json::Value output_value;  // null: no output
    if (!output.empty()) {
      if (auto parsed = base::json::Parse(output)) output_value = std::move(*parsed);
    }
    const base::Time done = base::Time::Now();
    if (record != nullptr) {
      record->OutputData = output.empty() ? std::string("null") : output;
      record->AgentSessionID = result.session_id;
      record->Status = "completed";
      record->CompletedAt = done;
      (void)generator_.UpdateStep(*record);
    }
    if (log) log->Info("✅ Specialist {} COMPLETED (session: {})", step.SpecialistType, result.session_id);
    base::json::Value completed = base::json::Value::object();
    completed["session_id"] = result.session_id;
    completed["output"] = output_value;
    completed["step_name"] = info.Name;
    completed["duration_seconds"] = SecondsBetween(record && record->StartedAt ? *record->StartedAt : started, done);
    generator_.broadcastStepProgress(project_id, stored_number, step.SpecialistType, "completed", completed);
    previous_output = std::move(output);
    previous_session = result.session_id;
  }

  const base::Time finished = base::Time::Now();
  if (auto st = generator_.UpdateProjectStatus(project_id, "completed", ""); !st && log) {
    log->Error("Failed to update project status to completed: {}", st.error().message());
  }
  if (auto st = generator_.SetProjectCompletionTime(project_id, finished); !st && log) {
    log->Error("Failed to set project completion time: {}", st.error().message());
  }
  if (log) {
    log->Info("{}", kSeparator);
    log->Info("🎉 ALL SPECIALISTS COMPLETED SUCCESSFULLY");
    log->Info("{}", kSeparator);
  }
  broadcastProjectCompletion(project_id);
  log.reset();
  (void)logging::CloseProjectLogger(project_id);
  return base::OkStatus();
}

ExecutionManager::StepResult ExecutionManager::executeSpecialistStep(
    const base::ContextPtr& ctx, const std::string& project_id, const std::string& previous_session_id,
    const std::string& previous_output, bool first, const PlanStep& step) {
  auto log = generator_.getOrCreateProjectLogger(project_id);
  StepResult out;
  out.session_id = std::string(agents::kNilSessionID);
  auto fail = [&out](base::Error err) {
    out.output = std::move(err);
    return out;
  };
  agents::SessionManager* manager = generator_.sessionManager();
  std::string prompt;
  std::string session_id;

  if (first) {
    auto plan = generator_.GetOrchestrationPlan(project_id);
    if (!plan) return fail(base::Wrap(plan.error(), "failed to get orchestration plan"));
    prompt = buildInitialPrompt(step, project_id, "");
    bool made = false;
    if (!plan->InitialHandoverToken.empty()) {
      if (log) log->Info("🔗 Using orchestrator handover token for first specialist");
      auto handed = sessions_.CreateSessionWithHandover(project_id, plan->InitialHandoverToken, step.SpecialistType,
                                                        std::nullopt, prompt);
      if (handed) {
        session_id = std::move(*handed);
        made = true;
      } else if (log) {
        log->Warning("Handover failed, creating fresh session: {}", handed.error().message());
      }
    } else if (log) {
      log->Info("Creating fresh session for first specialist (no handover token)");
    }
    if (!made) {
      auto fresh = sessions_.CreateSpecialistSession(project_id, step.SpecialistType, std::nullopt);
      if (!fresh) return fail(base::Wrap(fresh.error(), "failed to create specialist session"));
      session_id = std::move(*fresh);
      out.session_id = session_id;
      base::Status sent = manager != nullptr ? manager->SendPrompt(session_id, prompt)
                                             : base::Status(base::Error("session manager is not available"));
      if (!sent) return fail(base::Wrap(sent.error(), "failed to send initial prompt"));
    }
    if (log) log->Info("Session created: {}", session_id);
  } else {
    if (log) log->Info("🔗 Creating handover from previous specialist (session: {})", previous_session_id);
    auto token = createHandoverFromSession(project_id, step, previous_session_id);
    if (!token) {
      if (log) log->Error("Failed to create handover: {}", token.error().message());
      return fail(base::Wrap(token.error(), "failed to create handover"));
    }
    if (log) log->Info("Handover token created: {}", agents::ShortHandoverToken(*token));
    prompt = buildInitialPrompt(step, project_id, previous_output);
    auto handed = sessions_.CreateSessionWithHandover(project_id, *token, step.SpecialistType, std::nullopt, prompt);
    if (!handed) {
      if (log) log->Error("Failed to create session with handover: {}", handed.error().message());
      return fail(base::Wrap(handed.error(), "failed to create session with handover"));
    }
    session_id = std::move(*handed);
    if (log) log->Info("Session created via handover: {}", session_id);
  }
  out.session_id = session_id;

  auto waited = waitForSpecialistCompletion(ctx, project_id, session_id, step, prompt);
  if (!waited) {
    // Nobody waits for this specialist any more: it must not go on working.
    sessions_.ReleaseSession(session_id);
    return fail(base::Wrap(waited.error(), "specialist execution failed"));
  }
  out.output = std::move(*waited);
  return out;
}

base::Result<std::string> ExecutionManager::createHandoverFromSession(const std::string&, const PlanStep& step,
                                                                      const std::string& previous_session_id) {
  return RZ_TRY_WRAP(sessions_.CreateHandoverToken(previous_session_id,
                                                   fmt::format("Context passed from specialist to {} for step {}",
                                                               step.SpecialistType, step.StepNumber)),
                     "failed to create handover");
}

std::string ExecutionManager::buildInitialPrompt(const PlanStep& step, const std::string& project_id,
                                                 const std::string& previous_output) {
  std::string p = fmt::format(
      "You are the {} for the site generation process. You will receive context from previous specialists and "
      "continue the work.\n\nStep {}: {}\nInstructions: {}\n\n",
      step.SpecialistType, step.StepNumber, step.Description, step.Input);
  if (auto project = generator_.GetProject(project_id)) {
    p += fmt::format("User's original description: {}\n\n", project->UserDescription);
  }
  if (auto w = generator_.workspaceManager().GetWorkspace(project_id)) {
    p += "\n**WORKSPACE INFORMATION**\n";
    p += fmt::format("Project workspace root: {}\n\n", w->RootPath);
    p += "Workspace structure:\n";
    p += fmt::format("- Template files: {}\n", w->TemplatePath);
    p += fmt::format("- Design specs: {}\n", w->DesignPath);
    p += fmt::format("- Implementation: {}\n", w->ImplementationPath);
    p += fmt::format("- Optimized output: {}\n\n", w->OptimizedPath);
    if (step.SpecialistType == "designer") {
      p += "**YOUR WORKING DIRECTORY:** " + w->DesignPath + "\n";
      p += "Generate Nuxt UI theme configuration and save to your working directory.\n\n";
    } else if (step.SpecialistType == "implementer") {
      p += "**YOUR WORKING DIRECTORY:** " + w->ImplementationPath + "\n";
      p += "Read design specs from: " + w->DesignPath + "\n";
      p += "Create Nuxt project and generate static site in your working directory.\n\n";
    }
  }
  if (!previous_output.empty()) {
    auto text = base::json::Indent(previous_output, "  ");
    if (text && text->size() <= kMaxPreviousOutputBytes) {
      p += "\n**Output from previous specialist:**\n```json\n" + *text + "\n```\n\n";
    } else {
      // Too long to pass whole (or not JSON): its beginning, with its size.
      p += "\n**Output summary from previous specialist:**\n" + CutText(previous_output, kMaxPreviousOutputBytes) +
           "\n\n";
    }
    if (step.SpecialistType == "implementer") p += kImplementerInstructions;
  }
  return p;
}

base::Result<std::string> ExecutionManager::waitForSpecialistCompletion(
    const base::ContextPtr& ctx, const std::string& project_id, const std::string& session_id, const PlanStep& step,
    const std::string& prompt) {
  auto log = generator_.getOrCreateProjectLogger(project_id);
  const std::string& type = step.SpecialistType;
  const std::string limit_text = base::FormatDuration(timeout_);
  if (log) log->Info("⏳ Waiting for specialist {} to complete (timeout: {})", type, limit_text);
  agents::SessionManager* manager = generator_.sessionManager();
  ClockLimit limit(clock_, timeout_, ctx);
  const base::Time start = clock_->Now();
  base::Time last_report = start;
  for (;;) {
    if (!clock_->Sleep(kSpecialistPollInterval, limit.ctx())) {
      if (log) log->Error("⏱️ TIMEOUT: Specialist {} exceeded {} timeout", type, limit_text);
      return base::Errorf("specialist {} timeout after {}", type, limit_text);
    }
    base::Result<agents::Session> record = manager != nullptr
                                               ? manager->GetSessionRecord(session_id)
                                               : base::Result<agents::Session>(base::Error("session manager is not available"));
    if (!record) {
      if (log) log->Warning("Failed to get session status: {}", record.error().message());
      continue;
    }
    const base::Time now = clock_->Now();
    const base::Duration elapsed = now.Sub(start);
    if (now.Sub(last_report) > kSpecialistProgressInterval) {
      if (log) {
        log->Info("⏳ Specialist {} still working... (elapsed: {}, messages: {}, cost: ${:.4f}, status: {})", type,
                  WholeSeconds(elapsed), record->MessageCount, record->CostUSD, record->Status);
      }
      last_report = now;
    }
    if (record->Status == agents::kSessionStatusIdle) {
      // Idle also describes a session whose first prompt never went out (a refused
      // auto-start): only a turn of this prompt finishes the step.
      SpecialistTurn turn = extractSpecialistOutput(type, session_id, prompt, record->NumTurns);
      if (!turn.ran) return base::Error("specialist session never started its task");
      if (log) {
        log->Info("✅ Specialist {} finished (duration: {}, messages: {}, cost: ${:.4f})", type, WholeSeconds(elapsed),
                  record->MessageCount, record->CostUSD);
      }
      return std::move(turn.output);
    }
    if (record->Status == agents::kSessionStatusError) return base::Error("specialist session entered error state");
  }
}

SpecialistTurn ExecutionManager::extractSpecialistOutput(std::string_view, const std::string& session_id,
                                                         const std::string& prompt, std::int64_t num_turns) {
  SpecialistTurn turn;
  turn.ran = num_turns > 0;
  agents::SessionManager* manager = generator_.sessionManager();
  agents::SessionStorage* storage = manager != nullptr ? manager->Storage() : nullptr;
  if (storage == nullptr) {
    logging::Warning("Cannot extract output: generator or sessionManager is nil");
    return turn;
  }
  auto tail = storage->GetLatestMessages(session_id, kOutputTailMessages, 0);
  if (!tail) {
    logging::Warning("Failed to get messages for output extraction: {}", tail.error().message());
    return turn;
  }
  const auto& [rows, older] = *tail;
  // The turn's rows follow the stored prompt; what a handover imported comes before it. When
  // the prompt is older than the tail, the whole tail belongs to a turn that has run.
  std::size_t from = rows.size();
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (rows[i].Role == "user" && rows[i].Content == prompt) {
      from = i + 1;
      break;
    }
  }
  if (from == rows.size() && older && num_turns > 0) from = 0;
  const agents::MessageRecord* answer = nullptr;
  for (std::size_t i = from; i < rows.size(); ++i) {
    if (rows[i].Role != "assistant") continue;
    turn.ran = true;
    if (!rows[i].Content.empty()) answer = &rows[i];
  }
  if (answer != nullptr) turn.output = specialistOutputJSON(answer->Content);
  return turn;
}

void ExecutionManager::broadcastProjectCompletion(const std::string& project_id) {
  if (generator_.hub() == nullptr) return;
  base::json::Value data = base::json::Value::object();
  data["project_id"] = project_id;
  data["timestamp"] = base::Time::Now().Unix();
  if (auto project = generator_.GetProject(project_id)) {
    data["user_description"] = project->UserDescription;
    data["category"] = project->Category;
    data["workspace_path"] = project->WorkspacePath;
  } else {
    logging::Error("Failed to get project for completion broadcast: {}", project.error().message());
  }
  generator_.broadcastDirect("site_completed", std::move(data));
}

std::string specialistOutputJSON(std::string_view content) {
  if (auto whole = base::json::Parse(content)) return base::json::Dump(*whole);
  if (const std::string object = extractJSONFromText(content); !object.empty()) {
    if (auto inner = base::json::Parse(object)) return base::json::Dump(*inner);
  }
  return base::json::Dump(base::json::Value(std::string(content)));
}

std::string removeMarkdownCodeBlocks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!server::TrimSpace(line).starts_with("```")) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string extractJSONFromText(std::string_view text) {
  const std::string cleaned = removeMarkdownCodeBlocks(text);
  const std::size_t open = cleaned.find('{');
  if (open == std::string::npos) return "";
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = open; i < cleaned.size(); ++i) {
    const char c = cleaned[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (in_string) continue;
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return cleaned.substr(open, i - open + 1);
      --depth;
    }
  }
  return "";
}

}  // namespace rezaza::sitegenerator
