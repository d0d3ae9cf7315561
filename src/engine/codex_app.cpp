// The Codex run (codex_app.h): submissions, the run task and its ending, and the talk with
// one `codex app-server` from the thread's start to the last completed turn.
//
// A run belongs to the context the session had when it was made. An interruption puts a
// fresh context into the session and the session's end cancels it; either way the run's
// app server is killed, its requests end, and the run reports nothing: the status stays what
// the interruption or the end set.
#include "engine/codex_app.h"

#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentruntime/cli_env.h"
#include "base/select.h"
#include "base/text.h"
#include "base/time_value.h"
#include "base/try.h"
#include "codexapp/client.h"
#include "engine/agent_session.h"
#include "engine/codex_provider.h"
#include "engine/codex_subagents.h"
#include "engine/provider_proxy.h"
#include "engine/session_manager.h"
#include "engine/session_workspace.h"
#include "llmclient/types.h"
#include "logging/logger.h"
#include "policy/sandbox_settings.h"
#include "sdk/codex/codex.h"

namespace rezaza::server::agents {

namespace {

using OJson = nlohmann::ordered_json;

void runSubmissionCleanup(const std::function<void()>& cleanup) {
  if (!cleanup) return;
  try {
    cleanup();
  } catch (const std::exception& e) {
    logging::Warning("Codex provider: a prompt's clean-up failed: {}", e.what());
  } catch (...) {
    logging::Warning("Codex provider: a prompt's clean-up failed");
  }
}

// The parameters of one notification; every member is optional.
struct codexNotice {
  std::string threadId;
  std::string turnId;
  std::optional<std::string> item;  // the item object's JSON text
  bool has_turn = false;
  std::string turn_id, turn_status;
  std::optional<std::string> turn_error;  // the error's message when an error is present
  bool has_plan = false;
  std::vector<codexPlanStep> plan;
  bool has_usage = false;
  std::int64_t window = 0;  // a null or absent window counts as 0
  std::int64_t total = 0, input = 0, output = 0, cached = 0;
};

base::Error noticeError(std::string_view field, std::string_view want, const OJson& got) {
  return base::Error(fmt::format("decode codex notification: {} is {}, not {}", field, got.type_name(), want));
}

// Go's decoding rules: null leaves the member empty, a member of another kind fails.
base::Status noticeText(const OJson& obj, const char* key, std::string_view field, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::OkStatus();
  if (!it->is_string()) return noticeError(field, "a string", *it);
  out = it->get<std::string>();
  return base::OkStatus();
}

base::Status noticeInt(const OJson& obj, const char* key, std::string_view field, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::OkStatus();
  if (!it->is_number_integer() && !it->is_number_unsigned()) return noticeError(field, "an integer", *it);
  out = it->get<std::int64_t>();
  return base::OkStatus();
}

base::Result<codexNotice> decodeNotice(const base::RawJson& raw) {
  codexNotice n;
  if (raw.empty() || raw.IsNull()) return n;
  auto parsed = raw.Parse();
  if (!parsed) return base::Wrap(parsed.error(), "decode codex notification");
  const OJson& p = *parsed;
  if (!p.is_object()) return noticeError("params", "an object", p);
  RZ_TRY(noticeText(p, "threadId", "threadId", n.threadId));
  RZ_TRY(noticeText(p, "turnId", "turnId", n.turnId));
  if (auto it = p.find("item"); it != p.end() && !it->is_null()) n.item = it->dump();
  if (auto it = p.find("turn"); it != p.end() && !it->is_null()) {
    if (!it->is_object()) return noticeError("turn", "an object", *it);
    n.has_turn = true;
    RZ_TRY(noticeText(*it, "id", "turn.id", n.turn_id));
    RZ_TRY(noticeText(*it, "status", "turn.status", n.turn_status));
    if (auto e = it->find("error"); e != it->end() && !e->is_null()) {
      if (!e->is_object()) return noticeError("turn.error", "an object", *e);
      std::string message;
      RZ_TRY(noticeText(*e, "message", "turn.error.message", message));
      n.turn_error = std::move(message);
    }
  }
  if (auto it = p.find("plan"); it != p.end() && !it->is_null()) {
    if (!it->is_array()) return noticeError("plan", "a list", *it);
    n.has_plan = true;
    for (const OJson& step : *it) {
      if (step.is_null()) {
        n.plan.push_back({});
        continue;
      }
      if (!step.is_object()) return noticeError("plan[]", "an object", step);
      codexPlanStep s;
      RZ_TRY(noticeText(step, "step", "plan.step", s.Step));
      RZ_TRY(noticeText(step, "status", "plan.status", s.Status));
      n.plan.push_back(std::move(s));
    }
  }
  if (auto it = p.find("tokenUsage"); it != p.end() && !it->is_null()) {
    if (!it->is_object()) return noticeError("tokenUsage", "an object", *it);
    n.has_usage = true;
    RZ_TRY(noticeInt(*it, "modelContextWindow", "tokenUsage.modelContextWindow", n.window));
    if (auto last = it->find("last"); last != it->end() && !last->is_null()) {
      if (!last->is_object()) return noticeError("tokenUsage.last", "an object", *last);
      RZ_TRY(noticeInt(*last, "totalTokens", "tokenUsage.last.totalTokens", n.total));
      RZ_TRY(noticeInt(*last, "inputTokens", "tokenUsage.last.inputTokens", n.input));
      RZ_TRY(noticeInt(*last, "outputTokens", "tokenUsage.last.outputTokens", n.output));
      RZ_TRY(noticeInt(*last, "cachedInputTokens", "tokenUsage.last.cachedInputTokens", n.cached));
    }
  }
  return n;
}

// The shell command an "item/completed" reports as run to a good end: its input for the
// workspace tracker ({"cwd", "command"}), or null.
sdk::claude::types::Json finishedCommand(const std::string& item) {
  const OJson parsed = OJson::parse(item, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return nullptr;
  auto text = [&](const char* key) {
    auto it = parsed.find(key);
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("type") != "commandExecution" || text("status") != "completed") return nullptr;
  if (auto code = parsed.find("exitCode"); code != parsed.end() && !code->is_null()) {
    if (!code->is_number_integer() || code->get<std::int64_t>() != 0) return nullptr;
  }
  sdk::claude::types::Json input = sdk::claude::types::Json::object();
  input["cwd"] = text("cwd");
  input["command"] = text("command");
  return input;
}

// The CLI's sandbox hides a denied path by mounting over it, and refuses to start a thread
// when the path does not exist ("Can't create file at ...: Read-only file system"). A path
// that does not exist holds no secret to hide, so its denial is left out.
void dropMissingDenials(nlohmann::ordered_json& profile) {
  for (auto& [key, value] : profile.items()) {
    if (!value.is_object() || !value.contains("filesystem") || !value["filesystem"].is_object()) continue;
    nlohmann::ordered_json kept = nlohmann::ordered_json::object();
    for (const auto& [path, access] : value["filesystem"].items()) {
      struct stat st {};
      if (access == "deny" && ::lstat(path.c_str(), &st) != 0) continue;
      const std::string parent = path.substr(0, path.find_last_of('/'));
      if (access != "deny" && ::lstat(path.c_str(), &st) != 0 && ::stat(parent.c_str(), &st) != 0) continue;
      kept[path] = access;
    }
    value["filesystem"] = std::move(kept);
  }
}

// Puts the "NAME=value" `entry` into `env` in place of every entry of the same name. A
// child's lookup takes the first entry of a name, so an appended entry alone would leave an
// inherited credential in force.
void setEnvEntry(std::vector<std::string>& env, std::string entry) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string::npos) return;
  const std::string_view name = std::string_view(entry).substr(0, eq + 1);
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
  env.push_back(std::move(entry));
}

}  // namespace

// ---- Pure parts ----

bool codexNoActiveTurn(const base::Error& err) {
  const codexapp::RPCError* rpc = codexapp::FindRPCError(err);
  return rpc != nullptr && base::AsciiLower(rpc->Message).find("no active turn") != std::string::npos;
}

base::json::Value codexInputJSON(const std::vector<CodexInput>& inputs) {
  base::json::Value out = base::json::Value::array();
  for (const CodexInput& in : inputs) {
    if (in.Type == "local_image") {
      out.push_back({{"type", "localImage"}, {"path", in.Path}});
    } else {
      out.push_back({{"type", "text"}, {"text", in.Text}});
    }
  }
  return out;
}

base::json::Value codexThreadConfig(base::json::Value tools, const CodexThreadConfigParts& parts) {
  base::json::Value config = tools.is_object() ? std::move(tools) : base::json::Value::object();
  if (!parts.api_key.empty()) {
    config["model_provider"] = kCodexProviderName;
    config["model_providers"][std::string(kCodexProviderName)] = {
        {"name", "OpenAI"},
        {"base_url", parts.base_url.empty() ? std::string(kCodexDefaultBaseURL) : parts.base_url},
        {"env_key", kCodexKeyVariable},
        {"wire_api", "responses"},
    };
  } else if (!parts.base_url.empty()) {
    config["openai_base_url"] = parts.base_url;
  }
  if (!parts.effort.empty()) config["model_reasoning_effort"] = parts.effort;
  if (parts.sandboxed) {
    nlohmann::ordered_json profile = codexSandboxConfig(parts.home, parts.working_dir);
    dropMissingDenials(profile);
    for (const auto& [key, value] : profile.items()) config[key] = value;
  }
  return config;
}

// ---- Submissions ----

base::Status SessionManager::sendPromptCodexInputs(const std::shared_ptr<AgentSession>& session,
                                                   std::vector<CodexInput> inputs, std::function<void()> cleanup,
                                                   std::int64_t sequence) {
  if (!cleanup) cleanup = [] {};
  const base::ContextPtr ctx = sessionContext(*session);
  std::shared_ptr<CodexRun> previous;
  std::shared_ptr<CodexRun> run;
  {
    std::lock_guard lock(session->codex_turn_mu);
    if (session->codex_run && session->codex_run->accepting && !session->codex_run->ctx->Done()) {
      session->codex_run->pending.push_back({std::move(inputs), std::move(cleanup)});
      session->codex_run->wake.TrySend('w');  // a signal already waiting is enough
      return base::OkStatus();
    }
    if (codex_runs_.fetch_add(1) >= kMaxCodexRuns) {
      codex_runs_.fetch_sub(1);
      run = nullptr;
    } else {
      run = std::make_shared<CodexRun>();
      run->ctx = ctx;
      previous = session->codex_run;
      session->codex_run = run;
    }
  }
  // Nothing runs for a refused prompt: the session leaves "processing" with the reason.
  auto refuse = [&](std::string reason) {
    runSubmissionCleanup(cleanup);
    base::Status refused = failPrompt(session, base::Error(std::move(reason)));
    persistSessionState(*session);
    broadcastSessionUpdate(session);
    return refused;
  };
  if (!run) return refuse(fmt::format("{}: at most {}", kTooManyCodexRuns, kMaxCodexRuns));

  const bool started = spawnTask(
      [this, session, run, previous, first = codexSubmission{std::move(inputs), cleanup}, sequence]() mutable {
        runCodexTask(session, run, previous, std::move(first), sequence);
        codex_runs_.fetch_sub(1);
      },
      false);
  if (!started) {
    codex_runs_.fetch_sub(1);
    {
      std::lock_guard lock(session->codex_turn_mu);
      run->accepting = false;
      for (codexSubmission& s : run->pending) runSubmissionCleanup(s.cleanup);
      run->pending.clear();
    }
    run->done.Close();
    return refuse("codex provider: the session manager is closed");
  }
  return base::OkStatus();
}

// ---- The run task ----

void SessionManager::runCodexTask(const std::shared_ptr<AgentSession>& session, const std::shared_ptr<CodexRun>& run,
                                  const std::shared_ptr<CodexRun>& previous, codexSubmission first,
                                  std::int64_t sequence) {
  const std::string& id = session->ID;
  // The runs of one session never overlap.
  if (previous) previous->done.Receive();

  std::optional<base::Error> failure;
  if (!run->ctx->Done()) {
    try {
      if (auto ran = runCodexApp(session, run, std::move(first.inputs), sequence); !ran) failure = ran.error();
    } catch (const std::exception& e) {
      failure = base::Error(fmt::format("codex provider panic: {}", e.what()));
    } catch (...) {
      failure = base::Error("codex provider panic: unknown exception");
    }
  }

  // The ending: always, in this order.
  runSubmissionCleanup(first.cleanup);
  const bool ended = run->ctx->Done();
  bool current = false;
  bool changed = false;
  {
    std::lock_guard turn_lock(session->codex_turn_mu);
    run->accepting = false;
    for (codexSubmission& s : run->pending) runSubmissionCleanup(s.cleanup);
    run->pending.clear();
    current = session->codex_run == run;
    if (current) {
      // codex_turn_mu before the manager's lock; nothing takes them the other way round.
      std::unique_lock lock(mu_);
      if (!ended && isLiveLocked(*session)) {
        settleRunEndLocked(*session, failure ? &*failure : nullptr);
        changed = true;
      }
    }
  }
  if (changed) persistSessionState(*session);
  if (failure && !ended) {
    logging::Error("Codex provider: run of session {} failed: {}", id, failure->message());
    try {
      sendDirectError(BackendRun{session, run->ctx}, *failure);
    } catch (...) {
      logging::Error("Codex provider: the error of session {} could not be handed over", id);
    }
  }
  if (current) {
    broadcastSessionUpdate(session);
    if (!ended) {
      if (auto after = automationHooks().loopAfterTurn) {
        after(session, failure ? std::optional<std::string>(failure->message()) : std::nullopt);
      }
    }
  }
  logging::Info("Codex provider: Session {} run completed (err={})", id,
                failure ? failure->message() : (ended ? run->ctx->Err().error().message() : std::string("<nil>")));
  run->done.Close();
}

// ---- One run against one app server ----

base::Status SessionManager::runCodexApp(const std::shared_ptr<AgentSession>& session,
                                         const std::shared_ptr<CodexRun>& run, std::vector<CodexInput> inputs,
                                         std::int64_t sequence) {
  const std::string& id = session->ID;
  const std::string cli = RZ_TRY(sdk::codex::FindCLI());

  std::string working_dir, model, stored_thread;
  SessionOptions options;
  Session record;
  {
    std::shared_lock lock(mu_);
    record = static_cast<const Session&>(*session);
    options = session->Options;
    stored_thread = options.CodexThreadID.value_or("");
  }
  model = record.ModelName;
  working_dir = !record.WorktreePath.empty() ? record.WorktreePath : options.WorkingDirectory.value_or("");

  const CodexConfig provider = resolveCodexConfig(*session);
  std::vector<std::string> env = agentruntime::CliEnv();
  // The launch credentials: the entries that carry the provider key to the CLI replace the
  // inherited ones of their names, and the base URL they choose goes into the thread's
  // configuration.
  CodexLaunchCredentials launch = codexProviderEnv(provider.APIKey, provider.BaseURL, record.ID);
  for (std::string& entry : launch.Env) setEnvEntry(env, std::move(entry));
  const std::string base_url = std::move(launch.BaseURL);

  std::unique_ptr<codexapp::Client> client = RZ_TRY(codexapp::Client::Start(run->ctx, cli, env, working_dir));
  struct CloseClient {
    codexapp::Client& c;
    ~CloseClient() { c.Close(); }
  } close_client{*client};

  auto call = [&](std::string_view method, const OJson& params, OJson* result) {
    auto [ctx, cancel] = base::WithTimeout(run->ctx, kCodexRequestTimeout);
    base::Status st = client->Call(ctx, method, params, result);
    cancel();
    return st;
  };

  OJson ignored;
  RZ_TRY(call("initialize", {{"clientInfo", {{"name", "rezaza"}, {"version", "1.0"}}}}, &ignored));
  RZ_TRY(client->Notify("initialized", OJson::object()));

  CodexThreadConfigParts parts;
  parts.api_key = provider.APIKey;
  parts.base_url = base_url;
  parts.effort = codexReasoningEffort(options.EffortLevel);
  parts.sandboxed = options.Sandboxed.value_or(false);
  if (parts.sandboxed) parts.home = agentruntime::HomeDir();
  parts.working_dir = working_dir;
  OJson params = OJson::object();
  params["approvalPolicy"] = "never";
  params["config"] = codexThreadConfig(codexRezazaToolsConfig(*session), parts);
  if (!parts.sandboxed) params["sandbox"] = codexSandboxMode(options);
  if (!working_dir.empty()) params["cwd"] = working_dir;
  if (!model.empty()) params["model"] = model;

  std::string replay;
  std::string method = "thread/start";
  if (!stored_thread.empty()) {
    method = "thread/resume";
    params["threadId"] = stored_thread;
  } else {
    std::vector<CodexInput> front;
    if (historyReplayPending(*session)) {
      replay = promptBackends()->HistoryReplayPrefix(session, sequence);
      if (!replay.empty()) front.push_back({.Type = "text", .Text = replay});
    }
    if (std::string preamble = withVornHint(codexPreamble(record), id); !preamble.empty()) {
      front.insert(front.begin(), CodexInput{.Type = "text", .Text = std::move(preamble)});
    }
    inputs.insert(inputs.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
  }

  OJson thread_result;
  if (auto opened = call(method, params, &thread_result); !opened) {
    // A thread the app server will not resume would fail every later prompt the same way:
    // the next prompt starts a new thread that carries the history once.
    if (method == "thread/resume" && codexapp::FindRPCError(opened.error()) != nullptr) forgetCodexThread(session);
    return opened;
  }
  std::string thread_id;
  if (auto t = thread_result.find("thread"); t != thread_result.end() && t->is_object()) {
    if (auto i = t->find("id"); i != t->end() && i->is_string()) thread_id = i->get<std::string>();
  }
  if (thread_id.empty()) return base::Error("codex app-server returned an empty thread ID");

  std::string current_turn;
  auto startTurn = [&](const std::vector<CodexInput>& turn_inputs) -> base::Status {
    OJson turn_result;
    RZ_TRY(call("turn/start", {{"threadId", thread_id}, {"input", codexInputJSON(turn_inputs)}}, &turn_result));
    std::string turn_id;
    if (auto t = turn_result.find("turn"); t != turn_result.end() && t->is_object()) {
      if (auto i = t->find("id"); i != t->end() && i->is_string()) turn_id = i->get<std::string>();
    }
    if (turn_id.empty()) return base::Error("codex app-server returned an empty turn ID");
    current_turn = std::move(turn_id);
    return base::OkStatus();
  };
  RZ_TRY(startTurn(inputs));
  rememberCodexThread(session, thread_id);

  const BackendRun backend{session, run->ctx};
  codexSubagents tracker(*this, backend, thread_id);
  std::vector<std::function<void()>> taken_cleanups;
  base::Status outcome = base::OkStatus();
  struct Finish {
    codexSubagents& tracker;
    std::vector<std::function<void()>>& cleanups;
    const base::Status& outcome;
    ~Finish() {
      tracker.finishAll(outcome.ok() ? "stopped" : "interrupted");
      for (const auto& c : cleanups) runSubmissionCleanup(c);
    }
  } finish{tracker, taken_cleanups, outcome};

  promptBackends()->CaptureModelSwitchContext(session, sequence, replay, "text");
  const auto start = base::Clock::now();

  std::map<std::string, codexTurnState> turns;
  std::optional<llmclient::Usage> last_usage;
  auto takePending = [&](bool close_when_empty) {
    std::vector<codexSubmission> taken;
    std::lock_guard lock(session->codex_turn_mu);
    taken.swap(run->pending);
    if (taken.empty() && close_when_empty) run->accepting = false;
    return taken;
  };

  auto loop = [&]() -> base::Status {
    base::Select select;
    std::optional<char> woken;
    std::optional<codexapp::Message> note;
    const int kDone = select.Done(run->ctx);
    const int kWake = select.Receive(run->wake, woken);
    const int kNote = select.Receive(client->Events(), note);
    for (;;) {
      // A submission that waits is handed over before the next notification is read, so that
      // a prompt arriving as a turn ends steers it (or, too late for it, starts the next).
      const int fired = run->wake.TryReceive() ? kWake : select.Wait();
      if (fired == kDone) return run->ctx->Err();
      if (fired == kWake) {
        std::vector<codexSubmission> taken = takePending(false);
        for (codexSubmission& s : taken) taken_cleanups.push_back(std::move(s.cleanup));
        for (const codexSubmission& s : taken) {
          auto steered = call("turn/steer",
                              {{"threadId", thread_id}, {"expectedTurnId", current_turn}, {"input", codexInputJSON(s.inputs)}},
                              nullptr);
          if (steered.ok()) continue;
          if (!codexNoActiveTurn(steered.error())) return steered;
          logging::Info("Codex provider: no active turn to steer in session {}, starting a new turn", id);
          RZ_TRY(startTurn(s.inputs));
        }
        continue;
      }
      if (fired != kNote) continue;
      if (!note) {
        if (auto err = client->Err()) return *err;
        return base::Error("codex app-server closed before turn completion");
      }
      const std::string note_method = std::move(note->Method);
      const base::RawJson note_params = std::move(note->Params);
      note.reset();
      const codexNotice n = RZ_TRY(decodeNotice(note_params));

      const bool child = !n.threadId.empty() && n.threadId != thread_id;
      if (child && !tracker.known(n.threadId)) continue;
      if (!child && codex_event_probe_) codex_event_probe_(note_method, note_params.view());
      codexTurnState& state = turns.try_emplace(n.turnId, newCodexTurnState()).first->second;

      if (note_method == "item/started" || note_method == "item/completed") {
        if (!n.item) continue;
        if (note_method == "item/completed") {
          if (const auto command = finishedCommand(*n.item); command.is_object()) {
            observeSessionWorkspace(session, internal::workspaceToolDirectory(command, working_dir));
          }
        }
        if (isCollabItem(*n.item)) {
          tracker.handleCollabItem(child ? n.threadId : thread_id, note_method, *n.item, state);
          continue;
        }
        std::vector<codexEmit> emits = RZ_TRY(handleAppItem(state, note_method, *n.item));
        if (child) {
          tracker.childEmits(n.threadId, emits);
        } else {
          applyCodexEmits(backend, emits);
        }
      } else if (note_method == "turn/completed") {
        if (child) {
          tracker.childTurnCompleted(n.threadId, n.turn_status, n.turn_error.value_or(""));
          continue;
        }
        if (n.turn_id != current_turn) continue;
        if (n.turn_error) return base::Error(fmt::format("codex turn failed: {}", *n.turn_error));
        if (n.turn_status == "failed") return base::Error("codex turn failed");
        std::vector<codexSubmission> taken = takePending(true);
        if (!taken.empty()) {
          std::vector<CodexInput> joined;
          for (codexSubmission& s : taken) {
            taken_cleanups.push_back(std::move(s.cleanup));
            joined.insert(joined.end(), s.inputs.begin(), s.inputs.end());
          }
          RZ_TRY(startTurn(joined));
          continue;
        }
        sendDirectResultMessage(backend, start, 1, last_usage);
        return base::OkStatus();
      } else if (note_method == "turn/plan/updated") {
        if (child || !n.has_plan) continue;
        applyCodexEmits(backend, handleItemEvent(state, codexPlanEvent(n.plan)));
      } else if (note_method == "thread/tokenUsage/updated") {
        if (child) continue;
        sdk::claude::types::JsonValue usage;
        if (n.total > 0 && n.window > 0) {
          sdk::claude::types::Json u = sdk::claude::types::Json::object();
          u["model"] = model;
          u["totalTokens"] = n.total;
          u["maxTokens"] = n.window;
          u["percentage"] = static_cast<double>(n.total) / static_cast<double>(n.window) * 100.0;
          usage = std::move(u);
        }
        {
          std::lock_guard lock(session->codex_turn_mu);
          session->codex_context_usage = std::move(usage);
          session->codex_context_thread = thread_id;
        }
        if (n.has_usage) {
          last_usage = llmclient::Usage{.PromptTokens = n.input, .CompletionTokens = n.output,
                                        .TotalTokens = n.input + n.output};
        }
      }
    }
  };
  outcome = loop();
  return outcome;
}

// ---- The session's thread ----

void SessionManager::rememberCodexThread(const std::shared_ptr<AgentSession>& session, const std::string& thread_id) {
  if (thread_id.empty()) return;
  {
    std::shared_lock lock(mu_);
    if (session->Options.CodexThreadID.value_or("") == thread_id) return;
  }
  auto stored = UpdateSessionOptions(session->ID, [&](SessionOptions& o) {
    o.CodexThreadID = thread_id;
    o.HistoryReplayPending.reset();
  });
  if (!stored) {
    logging::Warning("Codex provider: failed to persist thread id for session {}: {}", session->ID,
                     stored.error().message());
  }
}

void SessionManager::forgetCodexThread(const std::shared_ptr<AgentSession>& session) {
  bool has_messages = false;
  {
    std::shared_lock lock(mu_);
    has_messages = session->MessageCount > 0;
  }
  auto stored = UpdateSessionOptions(session->ID, [&](SessionOptions& o) {
    o.CodexThreadID.reset();
    if (has_messages) o.HistoryReplayPending = true;
  });
  if (!stored) {
    logging::Warning("Codex provider: failed to forget the thread of session {}: {}", session->ID,
                     stored.error().message());
  } else {
    logging::Info("Codex provider: the thread of session {} could not be resumed; the next prompt starts a new one",
                  session->ID);
  }
}

}  // namespace rezaza::server::agents
