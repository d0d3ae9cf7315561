// The session reader: one task per agent CLI client of a live session, reading the CLI's
// answer turn by turn. Every message keeps the session's status and branch current, is
// stored, and goes to the current prompt's streaming task through the response channel, or
// to the broadcast-message callback when no streaming task listens or the hand-over fails.
// A finished turn returns the session to idle; a turn the CLI broke off (its death, or a line
// that could not be read) leaves it in "error" with the CLI's client closed.
//
// Also here: the delayed recovery that re-broadcasts the stored messages, session notices,
// the provider-retry notice, and the discovery of skill files for a slash command.
//
// Threads: the reader task takes the manager's write lock only for short field changes and
// never while a hand-over waits; `reader_mu` only to read or change the reader's identity.
// While the reader waits for its turn's next message, the CLI's output thread may run the
// reader's step for a message of a paced stream itself (TurnHand below), so that a message
// wakes no second thread; the step it runs there never waits on a peer.
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/select.h"
#include "base/thread_heap.h"
#include "base/time_value.h"
#include "database/repository.h"
#include "engine/agent_session.h"
#include "engine/session_storage.h"
#include "logging/logger.h"
#include "engine/recovered_message.h"
#include "engine/response_relay.h"
#include "engine/session_manager.h"
#include "sdk/claude/client.h"
#include "sdk/claude/query.h"
#include "skills/skills.h"

namespace rezaza::server::agents {

namespace {

namespace types = sdk::claude::types;

// The most stored messages one recovery re-sends.
constexpr std::int64_t kMaxRecoveredMessages = 10000;
// The most follow-up tasks (recoveries, reload resumptions) waiting at once.
constexpr std::size_t kMaxFollowUpTasks = 64;
// The most queued messages the reader takes and stores before it hands them on together.
// Each waits for the ones after it in the batch (a few microseconds each), so the bound
// keeps that wait under a millisecond; a larger batch is fewer hand-offs (and wake-ups of
// the connections' writers) per message in a flood.
constexpr std::size_t kReaderBatch = 128;
// The shortest time after the message before it at which the CLI's output thread takes a
// message itself, and only one that came alone: a burst or a faster stream goes to the
// reader, which stores and streams it while that thread reads on (two threads serve it
// faster than one).
constexpr base::Clock::duration kPacedAfter = std::chrono::microseconds(200);

// Whether the output thread may take a message of this kind itself: the kinds of a stream.
// A system message may call for a notice, a result or a broken stream ends the turn.
bool takenHere(const types::Message& m) {
  return dynamic_cast<const types::AssistantMessage*>(&m) != nullptr ||
         dynamic_cast<const types::UserMessage*>(&m) != nullptr ||
         dynamic_cast<const types::StreamEvent*>(&m) != nullptr;
}

// The message's own type, or that of its kind when it has none.
std::string readerMessageType(const types::Message& m) {
  if (!m.GetMessageType().empty()) return m.GetMessageType();
  if (dynamic_cast<const types::SystemMessage*>(&m) != nullptr) return "system";
  if (dynamic_cast<const types::ResultMessage*>(&m) != nullptr) return "result";
  if (dynamic_cast<const types::AssistantMessage*>(&m) != nullptr) return "assistant";
  if (dynamic_cast<const types::UserMessage*>(&m) != nullptr) return "user";
  return "";
}

// The whole part of a JSON number, truncated toward zero; 0 for anything else.
std::int64_t retryWholeNumber(const base::json::Value& data, std::string_view key) {
  if (!data.is_object()) return 0;
  auto it = data.find(std::string(key));
  if (it == data.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int64_t>(std::trunc(v));
}

// Logs the failure being handled (called from a catch block) as the reader's panic.
void logReaderPanic(const std::string& session_id) {
  try {
    throw;
  } catch (const std::exception& e) {
    logging::Error("Session {}: PANIC in session reader: {}", session_id, e.what());
  } catch (...) {
    logging::Error("Session {}: PANIC in session reader: {}", session_id, "unknown failure");
  }
}

}  // namespace

// What a turn's reader lets the CLI's output thread do: run the reader's step for a message
// while the reader waits on the empty turn queue. `mu` guards the reader's state; the reader
// holds it while it works, the output thread only tries it (a busy reader gets the message
// through the queue).
class TurnHand final : public sdk::claude::TurnConsumer {
 public:
  using Step = std::function<bool(types::MessagePtr&)>;

  bool TakeHere(const sdk::claude::MessageQueue& turn, types::MessagePtr& msg, const Arrival& arrival) override {
    if (arrival.behind > 0 || arrival.after < kPacedAfter) return false;
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock() || reading != &turn || !step) return false;
    return step(msg);
  }

  std::mutex mu;
  const sdk::claude::MessageQueue* reading = nullptr;  // the turn being read, under mu
  Step step;  // the reader's step for one message; false when it declines
};

std::string providerRetryNotice(std::string_view provider, const base::json::Value& data) {
  std::string out = fmt::format("⏳ {} is not answering", provider.empty() ? "The provider" : provider);
  if (const std::int64_t status = retryWholeNumber(data, "error_status"); status > 0) {
    out += fmt::format(" (HTTP {}", status);
    if (auto it = data.find("error"); it != data.end() && it->is_string() && !it->get<std::string>().empty()) {
      out += ": " + it->get<std::string>();
    }
    out += ")";
  }
  if (const std::int64_t max = retryWholeNumber(data, "max_retries"); max > 0) {
    out += fmt::format(" — retrying, attempt {} of {}", retryWholeNumber(data, "attempt"), max);
  } else {
    out += " — the CLI is retrying with backoff";
  }
  out += ". Check the provider's status, plan or rate limits if this keeps up.";
  return out;
}

// ---- Tasks ----

bool SessionManager::spawnTask(std::function<void()> fn, bool follow_up) {
  reapTasks();
  std::lock_guard lock(tasks_mu_);
  if (tasks_closed_) return false;
  if (follow_up && follow_ups_ >= kMaxFollowUpTasks) return false;
  const std::uint64_t id = next_task_++;
  if (follow_up) ++follow_ups_;
  tasks_.emplace(id, base::Task([this, id, follow_up, fn = std::move(fn)] {
    fn();
    std::lock_guard done(tasks_mu_);
    if (follow_up) --follow_ups_;
    finished_tasks_.push_back(id);
  }));
  return true;
}

bool SessionManager::runLater(std::chrono::milliseconds delay, std::function<void()> fn) {
  return spawnTask(
      [this, delay, fn = std::move(fn)] {
        if (waitUnlessClosed(delay)) fn();
      },
      true);
}

bool SessionManager::waitUnlessClosed(std::chrono::milliseconds delay) {
  base::Select select;
  select.Done(tasks_life_.first);
  return select.WaitFor(delay) == base::Select::kTimeout;
}

void SessionManager::reapTasks() {
  std::vector<base::Task> done;
  {
    std::lock_guard lock(tasks_mu_);
    for (std::uint64_t id : finished_tasks_) {
      if (auto it = tasks_.find(id); it != tasks_.end()) {
        done.push_back(std::move(it->second));
        tasks_.erase(it);
      }
    }
    finished_tasks_.clear();
  }
  for (auto& t : done) t.Join();
}

void SessionManager::stopTasks() {
  std::map<std::uint64_t, base::Task> running;
  {
    std::lock_guard lock(tasks_mu_);
    tasks_closed_ = true;
    running = std::move(tasks_);
    tasks_.clear();
    finished_tasks_.clear();
  }
  tasks_life_.second();
  for (auto& [id, t] : running) t.Join();
}

// ---- The reader ----

void SessionManager::startSessionReader(const std::shared_ptr<AgentSession>& session,
                                        const std::shared_ptr<sdk::claude::Client>& client, ResponseSource source) {
  std::lock_guard lock(session->reader_mu);
  if (client && session->reader_client == client) return;  // this client's reader runs already
  session->reader_cancel();  // a reader of an earlier client
  auto [ctx, cancel] = base::WithCancel(sessionContext(*session));
  session->reader_client = client;
  session->reader_cancel = cancel;
  const bool started = spawnTask(
      [this, ctx = ctx, cancel = cancel, session, client, source = std::move(source)] {
        runSessionReader(ctx, session, client, source);
        cancel();
      },
      false);
  if (!started) {
    session->reader_client.reset();
    session->reader_cancel = base::CancelFunc();
  }
}

void SessionManager::runSessionReader(const base::ContextPtr& ctx, const std::shared_ptr<AgentSession>& session,
                                      const std::shared_ptr<sdk::claude::Client>& client,
                                      const ResponseSource& source) {
  logging::Debug("Session {}: session reader started", session->ID);
  base::ReserveThreadHeap();
  bool in_turn = false;
  std::optional<base::Error> broken;
  auto hand = std::make_shared<TurnHand>();
  try {
    for (;;) {
      auto turn = source(ctx, hand);
      TurnRead read = readTurn(ctx, session, *turn, *hand);
      if (read.received) in_turn = true;
      if (read.stream_error) {
        broken = std::move(read.stream_error);
        break;
      }
      if (!read.saw_result) break;
      if (read.save_error) {
        failTurnUnsaved(session, *read.save_error);
      } else {
        completeTurn(session);
      }
      in_turn = false;
    }
  } catch (...) {
    logReaderPanic(session->ID);
  }

  bool current = false;
  {
    std::lock_guard lock(session->reader_mu);
    if (session->reader_client == client) {
      current = true;
      session->reader_client.reset();
      session->reader_cancel = base::CancelFunc();
    }
  }
  bool processing = false;
  {
    std::unique_lock lock(mu_);
    processing = session->Status == kSessionStatusProcessing;
    if (current) session->workspace_tools.clear();
  }
  // Only a CLI that ended on its own breaks the turn: a client closed on purpose (an
  // interruption, a settings reload, the end of the session) ends its stream the same way.
  bool died = false;
  if (current && broken && !ctx->Done()) {
    std::lock_guard lock(session->mu);
    died = session->client == client;
  }
  if (died) {
    failTurn(session, client, *broken);
  } else if (current && (in_turn || processing)) {
    completeTurn(session);
  }
  logging::Debug("Session {}: session reader stopped", session->ID);
}

SessionManager::TurnRead SessionManager::readTurn(const base::ContextPtr& ctx,
                                                  const std::shared_ptr<AgentSession>& session,
                                                  base::Channel<types::MessagePtr>& turn, TurnHand& hand) {
  TurnRead out;
  int count = 0;
  bool retry_noticed = false;
  const auto silence = reader_delays_.silence_warning;
  // Messages the output thread stored but could not hand over without waiting: the reader
  // hands them over (told through here, as nothing reaches it through the turn's queue).
  base::Channel<char> left(1);
  std::optional<char> left_told;
  base::Select select;
  std::optional<types::MessagePtr> next;
  const int kMessage = select.Receive(turn, next);
  const int kDone = select.Done(ctx);
  const int kLeft = select.Receive(left, left_told);
  auto deadline = base::Clock::now() + silence;

  // Everything below is the reader's state: while the reader waits, the output thread may
  // run `take` itself (under hand.mu).
  std::unique_lock working(hand.mu);
  // True while the output thread runs `take`: a hand-over then takes only what it can
  // without waiting, and leaves the rest to the reader.
  bool here_only = false;

  // Messages stored and waiting to go to the streaming task together (see kReaderBatch);
  // `broadcast` ones go to the broadcast in their turn (no streamer listened).
  struct Held {
    types::MessagePtr message;
    int number = 0;
    std::string type;
    bool broadcast = false;
  };
  std::vector<Held> held;
  // Hands the held messages over in order; false when the context ended meanwhile (the
  // reader then stops, as it does when a single hand-over is cancelled).
  // When the streaming task is idle its step runs here, and the stream wakes no thread to
  // hand a message over; what it did not take goes through the channel.
  std::vector<types::MessagePtr> batch;
  auto hand_over = [&]() -> bool {
    std::size_t here = 0;
    if (!held.empty()) {
      base::ContextPtr run;
      {
        std::shared_lock lock(mu_);
        run = session->ctx;
      }
      for (const Held& h : held) {
        if (h.broadcast) break;
        batch.push_back(h.message);
      }
      here = HandOverHere(*session, run, batch);
      batch.clear();
    }
    for (std::size_t i = 0; i < here; ++i) {
      logging::Debug("Session {}: Message #{} handed to the streaming step", session->ID, held[i].number);
    }
    if (here_only) {
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(here));
      if (!held.empty()) (void)left.TrySend('h');
      return true;
    }
    for (Held& h : std::span(held).subspan(here)) {
      if (h.broadcast) {
        logging::Info("Session {}: No active streamer, broadcasting message #{} (type={}) directly", session->ID,
                      h.number, h.type);
        invokeBroadcastMessageCallback(session->ID, h.message);
        continue;
      }
      switch (sendResponse(*session, h.message)) {
        case HandOver::kDelivered:
          logging::Debug("Session {}: Message #{} forwarded to response channel", session->ID, h.number);
          break;
        case HandOver::kCancelled:
          logging::Info("Session {}: Context cancelled after {} messages", session->ID, h.number);
          held.clear();
          return false;
        case HandOver::kTimedOut:
        case HandOver::kNoChannel:
          logging::Warning("Session {}: Channel send failed for message #{} (type={}), falling back to direct broadcast",
                           session->ID, h.number, h.type);
          session->missed_message_count.fetch_add(1);
          invokeBroadcastMessageCallback(session->ID, h.message);
          break;
      }
    }
    held.clear();
    return true;
  };

  // One message: status, branch, storage, then held for the streaming task (or broadcast at
  // once when none listens). False when the reader must stop.
  auto take = [&](types::MessagePtr message) -> bool {
    const int number = count + 1;
    std::string type = readerMessageType(*message);
    if (message->GetMessageType().empty()) {
      logging::Debug("Session {}: message without a type string taken as {}", session->ID, type);
    }
    logging::Debug("Session {}: Received message #{}, type: {}", session->ID, number, type);

    if (routeSubagentTraffic(session, message)) {
      count = number;
      return true;
    }
    if (const auto* sys = dynamic_cast<const types::SystemMessage*>(message.get());
        sys != nullptr && sys->Subtype == "api_retry" && !retry_noticed) {
      std::string provider;
      {
        std::shared_lock lock(mu_);
        provider = session->Provider;
      }
      emitSessionNotice(session, providerRetryNotice(provider, sys->Data.get()));
      retry_noticed = true;
    }
    bool woke = false;
    bool idle = false;
    {
      // Looked at under the shared lock first: a busy session's messages take the
      // exclusive lock only for their sequence, so the streaming step's reads go on.
      std::shared_lock lock(mu_);
      idle = session->Status != kSessionStatusProcessing;
    }
    if (idle) {
      std::unique_lock lock(mu_);
      if (session->Status != kSessionStatusProcessing && isLiveLocked(*session)) {
        session->Status = std::string(kSessionStatusProcessing);
        session->UpdatedAt = base::Time::Now();
        woke = true;
      }
    }
    if (woke) {
      persistSessionState(*session);
      logging::Info("Session {}: CLI produced output while idle, back to processing", session->ID);
    }
    if (woke || count == 0) broadcastSessionUpdate(session);
    // The git runs of the workspace and branch looks (tens of milliseconds, more on a busy
    // machine) are made on a task of their own, so the messages do not wait for them.
    const bool moved = observeWorkspaceMessage(session, message, WorkspaceLook::kLater);
    if (count == 0 || moved || gitRefreshDue(*session)) {
      // Stamped when asked, so that a session without a folder asks once per interval.
      session->last_git_refresh.store(base::Time::Now().UnixNano());
      observeSessionWorkspaceLater(session, "");
    }

    // A result's store waits until the turn's rows are written (a commit, at times a
    // checkpoint): the messages held before it go out first rather than wait with it.
    if (type == "result" && !hand_over()) return false;
    std::int64_t sequence = 0;
    if (type == "assistant") {
      std::unique_lock lock(mu_);
      sequence = ++session->MessageCount;
    }
    auto stored = persistSDKMessage(session->ID, sequence, message);
    if (!stored) {
      logging::Error("Session {}: FAILED to persist message #{} (type={}) to database: {}", session->ID, number, type,
                     stored.error().message());
    }
    if (type == "assistant" && !(stored && *stored)) {
      std::unique_lock lock(mu_);
      --session->MessageCount;
    }
    if (type == "result") {
      out.saw_result = true;
      if (!stored) out.save_error = stored.error();
    }
    if (const auto* broken = dynamic_cast<const types::StreamErrorMessage*>(message.get())) {
      out.stream_error = broken->Error;
    }

    if (session->active_streamer_count.load() < 1) {
      // What is held goes first, so a message never overtakes an earlier one (on the output
      // thread, what it could not hand over keeps this one behind it).
      if (!hand_over()) return false;
      if (held.empty()) {
        logging::Info("Session {}: No active streamer, broadcasting message #{} (type={}) directly", session->ID,
                      number, type);
        invokeBroadcastMessageCallback(session->ID, message);
      } else {
        held.push_back(Held{.message = std::move(message), .number = number, .type = std::move(type), .broadcast = true});
      }
    } else {
      held.push_back(Held{.message = std::move(message), .number = number, .type = std::move(type)});
    }

    bool reload = false;
    {
      std::lock_guard lock(session->pending_reload_mu);
      reload = std::exchange(session->pending_reload, false);
    }
    if (reload) {
      // The reload starts after the messages before it have gone out.
      if (!hand_over()) return false;
      logging::Info("🔄 Pending reload detected - reloading session settings after message");
      const std::string id = session->ID;
      runLater(reader_delays_.reload, [this, id] {
        if (auto reloaded = ReloadSessionSettings(id); !reloaded) {
          logging::Error("Failed to reload session settings: {}", reloaded.error().message());
          return;
        }
        logging::Info("▶️  Auto-resuming session with silent 'continue' command");
        if (!waitUnlessClosed(reader_delays_.resume)) return;
        if (auto resumed = sendPromptInternal(id, "continue", false, std::nullopt); !resumed) {
          logging::Error("Failed to auto-continue session: {}", resumed.error().message());
        }
      });
    }
    count = number;
    return true;
  };

  // The output thread's step: a message of a paced stream (see kPacedAfter), taken there
  // while the reader waits, when nothing it does can wait (the turn's first message, a
  // status change, a pending reload, a git look that is due, a store without room or no
  // streamer to take it go to the reader instead).
  auto step = [&](types::MessagePtr& message) -> bool {
    if (count == 0 || !held.empty() || ctx->Done() || !takenHere(*message)) return false;
    if (session->active_streamer_count.load() < 1 || gitRefreshDue(*session)) return false;
    if (message_queue_ && !message_queue_->HasRoom()) return false;
    {
      std::shared_lock lock(mu_);
      if (session->Status != kSessionStatusProcessing) return false;
    }
    {
      std::lock_guard lock(session->pending_reload_mu);
      if (session->pending_reload) return false;
    }
    here_only = true;
    try {
      (void)take(std::move(message));
      (void)hand_over();
    } catch (...) {
      logReaderPanic(session->ID);
    }
    here_only = false;
    deadline = base::Clock::now() + silence;
    return true;
  };
  hand.reading = &turn;
  hand.step = step;
  // Every return below happens with `working` held: the output thread's step ends first.
  struct Release {
    TurnHand& hand;
    ~Release() {
      hand.reading = nullptr;
      hand.step = nullptr;
    }
  } release{hand};

  for (;;) {
    working.unlock();
    const int fired = select.WaitUntil(deadline);
    working.lock();
    if (fired == kDone) {
      logging::Info("Session {}: Context cancelled while waiting for messages", session->ID);
      out.received = count > 0;
      return out;
    }
    if (fired == kLeft) {
      if (!hand_over()) return TurnRead{.received = true};
      continue;
    }
    if (fired == base::Select::kTimeout) {
      // Messages taken on the output thread meanwhile moved the deadline on.
      if (base::Clock::now() < deadline) continue;
      if (count > 0) {
        logging::Warning("Session {}: no message from the CLI for {} ({} received this turn), still waiting",
                         session->ID, base::FormatDuration(silence), count);
      }
      deadline = base::Clock::now() + silence;
      continue;
    }
    if (fired != kMessage) continue;
    if (!next) {
      if (count > 0) logging::Info("Session {}: Messages channel closed after {} messages", session->ID, count);
      out.received = count > 0;
      return out;
    }
    // What the CLI queued behind this message is taken with it and handed over as one
    // batch: the streaming task, woken by the first, finds the rest queued, so a fast
    // stream wakes it once per batch rather than once per message.
    std::optional<types::MessagePtr> message = std::move(next);
    next.reset();
    for (std::size_t taken = 0; message; ++taken) {
      // A cancelled hand-over ends the read as one that received messages, whatever the
      // held ones were.
      if (!take(std::move(*message))) return TurnRead{.received = true};
      message.reset();
      if (taken + 1 < kReaderBatch) message = turn.TryReceive();
    }
    if (!hand_over()) return TurnRead{.received = true};
    deadline = base::Clock::now() + silence;
  }
}

bool SessionManager::isLiveLocked(const AgentSession& session) {
  auto it = sessions_.find(session.ID);
  return it != sessions_.end() && it->second.get() == &session;
}

void SessionManager::completeTurn(const std::shared_ptr<AgentSession>& session) {
  if (auto refreshed = RefreshGitBranch(session->ID); refreshed && refreshed->second) {
    logging::Debug("Session {}: Git branch updated after conversation turn", session->ID);
  }
  std::optional<std::string> mode;
  bool loop = false;
  {
    std::unique_lock lock(mu_);
    // A session that was ended (or deleted) while its turn ran keeps its stored end.
    if (!isLiveLocked(*session)) return;
    session->Status = std::string(kSessionStatusIdle);
    session->UpdatedAt = base::Time::Now();
    mode = session->Options.Mode;
    loop = session->Options.Loop.has_value();
  }
  persistSessionState(*session);
  broadcastSessionUpdate(session);
  if (const int missed = session->missed_message_count.exchange(0); missed > 0) {
    logging::Info("Session {}: {} messages used fallback broadcast during streaming, scheduling recovery", session->ID,
                  missed);
    scheduleMessageRecovery(session, [id = session->ID](const base::Error& err) {
      logging::Debug("Session {}: Delayed recovery failed (expected if no connections): {}", id, err.message());
    });
  }
  const AutomationHooks hooks = automationHooks();
  if (mode == "loop" && loop) {
    if (hooks.loopAfterTurn) hooks.loopAfterTurn(session, std::nullopt);
  } else if (hooks.checkAutoHandoff) {
    hooks.checkAutoHandoff(session);
  }
}

void SessionManager::scheduleMessageRecovery(const std::shared_ptr<AgentSession>& session,
                                             std::function<void(const base::Error&)> failed) {
  runLater(reader_delays_.recovery, [this, session, failed = std::move(failed)] {
    if (auto resent = resendAllMessagesFromDB(session->ID); !resent) {
      failed(resent.error());
    } else {
      logging::Debug("Session {}: Delayed recovery completed", session->ID);
    }
    broadcastSessionUpdate(session);
  });
}

void SessionManager::failTurn(const std::shared_ptr<AgentSession>& session,
                              const std::shared_ptr<sdk::claude::Client>& client, const base::Error& err) {
  logging::Error("Session {}: the agent CLI broke off the turn: {}", session->ID, err.message());
  // The client cannot take another prompt: close it, so no child is left behind and the next
  // prompt starts a new CLI (on the same conversation).
  clientExited(*session, client);
  std::shared_ptr<sdk::claude::Client> dropped;
  {
    std::lock_guard lock(session->mu);
    if (session->client == client) {
      dropped = std::exchange(session->client, nullptr);
      session->client_cancel = base::CancelFunc();
      session->client_ctx.reset();
    }
  }
  if (dropped) (void)dropped->Close(base::Background());
  std::optional<std::string> mode;
  bool loop = false;
  {
    std::unique_lock lock(mu_);
    if (!isLiveLocked(*session)) return;
    session->Status = std::string(kSessionStatusError);
    session->ErrorMessage = err.message();
    session->UpdatedAt = base::Time::Now();
    mode = session->Options.Mode;
    loop = session->Options.Loop.has_value();
  }
  persistSessionState(*session);
  broadcastSessionUpdate(session);
  if (mode == "loop" && loop) {
    if (auto after = automationHooks().loopAfterTurn) after(session, err.message());
  }
}

void SessionManager::failTurnUnsaved(const std::shared_ptr<AgentSession>& session, const base::Error& err) {
  logging::Error("Session {}: {}", session->ID, err.message());
  std::optional<std::string> mode;
  bool loop = false;
  {
    std::unique_lock lock(mu_);
    if (!isLiveLocked(*session)) return;
    // An error result ended the session already; it stays ended.
    if (session->Status != kSessionStatusEnded) session->Status = std::string(kSessionStatusError);
    session->ErrorMessage = err.message();
    session->UpdatedAt = base::Time::Now();
    mode = session->Options.Mode;
    loop = session->Options.Loop.has_value();
  }
  persistSessionState(*session);
  broadcastSessionUpdate(session);
  base::json::Value frame = base::json::Value::object();
  frame["type"] = "error";
  frame["message"] = err.message();
  frame["code"] = kAnswerNotSavedCode;
  broadcastToSessionConns(session->ID, frame);
  if (mode == "loop" && loop) {
    if (auto after = automationHooks().loopAfterTurn) after(session, err.message());
  }
}

// ---- Recovery and notices ----

base::Status SessionManager::resendAllMessagesFromDB(std::string_view session_id) {
  std::vector<MessageRecord> records;
  if (storage_) {
    auto page = storage_->GetMessages(session_id, kMaxRecoveredMessages, 0);
    if (!page) return base::Wrap(page.error(), "failed to fetch messages from database");
    records = std::move(page->first);
  }
  if (records.empty()) {
    logging::Debug("Session {}: No messages to recover from database", session_id);
    return base::OkStatus();
  }
  std::vector<types::MessagePtr> rebuilt;
  for (const auto& r : records) {
    for (auto& m : reconstructMessagesForBroadcast({r})) {
      rebuilt.push_back(r.Role == "assistant" ? WrapRecoveredAssistant(m, r.Provider, r.ModelName) : m);
    }
  }
  if (rebuilt.empty()) {
    logging::Debug("Session {}: No messages to reconstruct for broadcast", session_id);
    return base::OkStatus();
  }
  const std::string id(session_id);
  for (const auto& m : rebuilt) invokeBroadcastMessageCallback(id, m);
  logging::Info("🔄 Session {}: Silently recovered {} messages from database for broadcast", id, rebuilt.size());
  return base::OkStatus();
}

void SessionManager::emitSessionNotice(const std::shared_ptr<AgentSession>& session, const std::string& text) {
  std::int64_t sequence = 0;
  {
    std::unique_lock lock(mu_);
    sequence = ++session->MessageCount;
  }
  if (auto saved = saveMessageToDB(session->ID, sequence, "system", text, "", std::nullopt, std::nullopt, std::nullopt);
      !saved) {
    logging::Warning("Session {}: failed to save notice: {}", session->ID, saved.error().message());
    std::unique_lock lock(mu_);
    --session->MessageCount;
    return;
  }
  logging::Info("Session {}: {}", session->ID, text);
  auto notice = std::make_shared<types::SystemMessage>();
  notice->Type = "system";
  notice->Subtype = "notice";
  notice->Data = types::Json{{"text", text}};
  invokeBroadcastMessageCallback(session->ID, notice);
}

void SessionManager::autoDiscoverSkills(const std::string& directory) {
  if (repo_ == nullptr) return;
  const auto found = skills::DiscoverAll(directory);
  const skills::SyncCounts counts = skills::SyncDiscovered(repo_->Skill, found);
  for (const auto& err : counts.Errors) logging::Warning("Auto-discovery of skills: {}", err);
  if (counts.Pending > 0) {
    logging::Info("Auto-discovered {} skill file(s) in {} that wait for review before they can be used",
                  counts.Pending, directory);
  }
}

}  // namespace rezaza::server::agents

namespace rezaza::server::agents {

sdk::claude::types::MessagePtr WrapRecoveredAssistant(const sdk::claude::types::MessagePtr& m, std::string provider,
                                                      std::string model) {
  const auto* assistant = dynamic_cast<const sdk::claude::types::AssistantMessage*>(m.get());
  if (assistant == nullptr) return m;
  return sdk::claude::types::MessagePtr(new sdk::claude::types::AssistantMessage(*assistant),
                                        RecoveredAssistant{std::move(provider), std::move(model)});
}

}  // namespace rezaza::server::agents
