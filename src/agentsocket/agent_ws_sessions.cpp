// The agent socket's session lifecycle: create_session, send_prompt, end_session,
// interrupt_session, stop_loop and delete_session, with the ownership check that every
// session-scoped handler runs first.
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_codec.h"
#include "base/thread_heap.h"
#include "base/try.h"
#include "base/uuid.h"
#include "logging/logger.h"
#include "logging/plain_log.h"
#include "sdk/claude/types/content_blocks.h"
#include "sdk/claude/types/messages.h"
#include "agentsocket/agent_handler.h"
#include "engine/agent_session.h"
#include "agentsocket/privileged_actions.h"
#include "engine/session_engine.h"
#include "engine/session_storage.h"

namespace rezaza::server::agents {

namespace {

namespace types = sdk::claude::types;

// The same text is written to the connection and returned as the handler's error, so the client
// and the caller see one wording.
constexpr std::string_view kAccessDenied = "access denied: you do not own this session";
// A typed payload without session_id decodes to the zero UUID.
constexpr std::string_view kZeroSessionID = "00000000-0000-0000-0000-000000000000";

// The session id of a typed payload: the canonical form of a UUID text (the router has
// checked it), the zero UUID when absent.
std::string payloadSessionID(const base::json::Value& message) {
  // A session_id that is present but not a string counts as absent. A string that does not parse
  // as a UUID is returned unchanged, so callers must not assume that the result is one.
  auto it = message.find("session_id");
  if (it == message.end() || !it->is_string()) return std::string(kZeroSessionID);
  auto id = base::ParseUUID(it->get_ref<const std::string&>());
  return id.ok() ? *id : it->get<std::string>();
}

base::json::Value statusReply(std::string_view type, const std::string& session_id, std::string_view status) {
  base::json::Value v = base::json::Value::object();
  v["type"] = type;
  v["session_id"] = session_id;
  v["status"] = status;
  return v;
}

// The user's own message as the agent CLI would echo it: the content blocks, or one text
// block holding the prompt.
types::MessagePtr userMessage(const base::json::Value& content, const std::string& prompt) {
  // Content wins over the prompt, which is used only when content is empty or not an array. For
  // example, content with a text block and an image block gives one TextBlock and one
  // UnknownBlock, and the prompt is ignored.
  auto message = std::make_shared<types::UserMessage>();
  message->Type = "user";
  types::ContentBlocks blocks;
  if (content.is_array() && !content.empty()) {
    for (const auto& block : content) {
      // A block that is not an object gets an empty type and so takes the raw branch below instead
      // of being dropped.
      const std::string type = block.is_object() ? block.value("type", "") : "";
      if (type == "text") {
        auto text = std::make_shared<types::TextBlock>();
        text->Type = type;
        text->Text = block.value("text", "");
        blocks.push_back(std::move(text));
      } else {
        // Images and other blocks travel as they came.
        auto other = std::make_shared<types::UnknownBlock>();
        other->Type = type;
        // The whole block is dumped, its type field included, so Raw alone is enough to rebuild
        // it.
        other->Raw = base::json::Dump(block);
        blocks.push_back(std::move(other));
      }
    }
  } else {
    auto text = std::make_shared<types::TextBlock>();
    text->Type = "text";
    text->Text = prompt;
    blocks.push_back(std::move(text));
  }
  message->Content = std::move(blocks);
  return message;
}

}  // namespace

// A stored owner may be a username or a user id, so both are compared. Owner "42" admits user
// "sam" whose id is "42", but refuses "sam" when no id is known. A session with no owner, or an
// empty one, is open to every user.
bool AgentHandler::OwnerAllows(const std::optional<std::string>& owner, const std::string& user,
                               const std::optional<std::string>& user_id) {
  if (!owner || owner->empty()) return true;
  if (*owner == user) return true;
  return user_id && !user_id->empty() && *owner == *user_id;
}

std::optional<std::string> AgentHandler::lookupUserID(const std::string& user) { return engine_.UserID(user); }

// A connection without a user passes before the store is read, so OK does not prove that the
// session exists; the engine calls that follow must find that out. For a known user, a missing
// store and every failed read both come back as session not found.
base::Status AgentHandler::validateSessionOwnership(const std::optional<std::string>& user,
                                                    const std::string& session_id) {
  if (!user) return base::OkStatus();
  SessionStorage* storage = engine_.Storage();
  if (storage == nullptr) return SessionNotFoundError(session_id);
  auto stored = storage->GetSession(session_id);
  if (!stored) return SessionNotFoundError(session_id);
  const std::optional<std::string>& owner = stored->OwnerUserID;
  // The tests that need no id come first, so the user id is looked up only when the owner is set
  // and differs from the username.
  if (!owner || owner->empty() || *owner == *user) return base::OkStatus();
  if (OwnerAllows(owner, *user, lookupUserID(*user))) return base::OkStatus();
  logging::Warning("SECURITY: User {} attempted to access session {} owned by {}", *user, session_id, *owner);
  return base::Error(std::string(kAccessDenied));
}

// Writes the refusal to the connection and also returns it. Callers stop on the returned error and
// need not send it a second time.
base::Status AgentHandler::checkOwnership(AgentConn& conn, const std::string& session_id) {
  auto st = validateSessionOwnership(GetConnectionUser(conn), session_id);
  if (!st) sendFiberError(conn, st.error().message());
  return st;
}

// The order matters: the options are decoded and cleared with the principal checks, then the
// stored owner is checked, and only then does the engine create anything. Afterwards the owner is
// set, the connection registered, the record read and the reply sent.
base::Status AgentHandler::handleFiberCreateSession(const AgentConnPtr& conn, const base::json::Value& message,
                                                    const RegisterFn& register_session) {
  const std::string session_id = payloadSessionID(message);
  SessionOptions options;
  // Missing or null options leave the defaults in place; options that do not decode end the
  // request before any check or creation.
  if (auto it = message.find("options"); it != message.end() && !it->is_null()) {
    auto decoded = base::json::Decode<SessionOptions>(*it);
    if (!decoded) return base::Wrap(decoded.error(), "invalid create_session message");
    options = std::move(*decoded);
  }

  // An empty action means that the options need no user principal. When one is needed and refused,
  // the handler returns OK without creating a session, so OK here does not mean that a session
  // exists.
  if (const std::string action = PrivilegedSessionOptions(&options); !action.empty()) {
    if (!RequireUserPrincipal(*conn, action)) return base::OkStatus();
  }
  if (const std::string action = engine_.SandboxOptOutAction(options); !action.empty()) {
    if (!RequireUserPrincipal(*conn, action)) return base::OkStatus();
  }

  const std::optional<std::string> user = GetConnectionUser(*conn);
  if (user) {
    // A stored session of somebody else may be neither restored nor taken over. A store
    // that cannot answer refuses too: a session that may be somebody's is not handed out.
    if (SessionStorage* storage = engine_.Storage(); storage != nullptr) {
      auto stored = storage->GetSession(session_id);
      if (stored) {
        // A stored session without an owner passes this test, and SetSessionOwner is then called
        // for it with this user.
        if (!OwnerAllows(stored->OwnerUserID, *user, lookupUserID(*user))) {
          logging::Warning("SECURITY: User {} attempted to access session {} owned by {}", *user, session_id,
                           stored->OwnerUserID.value_or(""));
          sendFiberError(*conn, kAccessDenied);
          return base::Error(std::string(kAccessDenied));
        }
      } else if (!base::HasKind(stored.error(), kSessionNotFoundKind)) {
        const std::string text = "failed to look up session: " + stored.error().message();
        sendFiberError(*conn, text);
        return base::Error(text);
      }
    }
  }

  logging::PlainLogf("Creating session: {}", session_id);
  auto created = engine_.CreateSession(session_id, options);
  // This failure is logged and returned but not written to the connection here, unlike the
  // ownership refusals above.
  if (!created) {
    logging::PlainLogf("ERROR: Failed to create session: {}", created.error().message());
    return std::move(created).error();
  }
  // The live session's id is its canonical text and never changes.
  const std::string id = (*created)->ID;

  // Failing to record the owner is only logged: the session already exists, so it is still
  // registered and reported. An anonymous connection leaves the owner as it is.
  if (user) {
    if (auto st = engine_.SetSessionOwner(id, *user); !st) {
      logging::PlainLogf("WARNING: Failed to set session owner: {}", st.error().message());
    } else {
      logging::PlainLogf("✅ Session {} owner set to: {}", id, *user);
    }
  }
  // Registered under the live session's own id and before the reply, so the connection is already
  // tied to the session when the client learns that id.
  register_session(id);

  // The record is read again after the owner was set; a session ended meanwhile is shown
  // as it was created.
  auto current = engine_.GetSessionRecord(id);
  if (!current) current = engine_.GetSessionRecord(session_id);
  // These placeholders serve the log line only. If neither read finds a record, the reply's
  // "session" field is JSON null.
  std::string project = "nil";
  std::string workdir = "nil";
  base::json::Value record;
  if (current) {
    if (current->ProjectID) project = *current->ProjectID;
    if (current->Options.WorkingDirectory) workdir = *current->Options.WorkingDirectory;
    record = *current;
  }
  base::json::Value reply = base::json::Value::object();
  reply["type"] = "session_created";
  reply["session_id"] = id;
  reply["session"] = std::move(record);
  reply["status"] = "created";
  logging::PlainLogf("📋 Sending session_created: ID={}, ProjectID={}, WorkingDir={}", id, project, workdir);
  if (auto st = safeWriteJSON(*conn, reply); !st) {
    logging::PlainLogf("ERROR: Failed to send session_created response: {}", st.error().message());
    return st;
  }
  return base::OkStatus();
}

base::Status AgentHandler::handleFiberSendPrompt(const AgentConnPtr& conn, const base::json::Value& message,
                                                 const RegisterFn& register_session) {
  const std::string session_id = payloadSessionID(message);
  // A prompt that is not a string counts as empty, and content that is not an array counts as an
  // empty array. The request is refused only when both end up empty.
  const std::string prompt = message.contains("prompt") && message["prompt"].is_string()
                                 ? message["prompt"].get<std::string>()
                                 : std::string();
  base::json::Value content = base::json::Value::array();
  if (auto it = message.find("content"); it != message.end() && it->is_array()) content = *it;
  if (content.empty() && prompt.empty()) return base::Error("either prompt or content must be provided");

  RZ_TRY(checkOwnership(*conn, session_id));
  // The session itself is not used here. The call stops a prompt for an unknown session before the
  // connection is registered, which the ownership check does not do for an anonymous connection.
  RZ_TRY(engine_.GetSession(session_id));
  register_session(session_id);

  const std::optional<std::string> user = GetConnectionUser(*conn);
  // When a message carries both, only the content is sent and the prompt is dropped; userMessage
  // makes the same choice, so the echo matches what the agent received.
  if (!content.empty()) {
    RZ_TRY(engine_.SendPromptWithContent(session_id, content, user));
  } else {
    RZ_TRY(engine_.SendPrompt(session_id, prompt, user));
  }

  logging::Info("📢 Creating and broadcasting user message to all session connections for session {}", session_id);
  // Reached only after the engine has accepted the prompt, so a refused prompt is never shown to
  // the session's other connections.
  const types::MessagePtr echo = userMessage(content, prompt);
  std::vector<std::string> sender_ids;
  if (user) {
    if (auto id = lookupUserID(*user)) {
      logging::Info("📤 User UUID for {}: {}", *user, *id);
      // The list holds either nothing, for an anonymous sender, or two entries: the id first and
      // the username second. When the id is unknown the username fills both places.
      sender_ids = {*id, *user};
    } else {
      logging::Warning("⚠️ Failed to lookup UUID for user {}, using username as fallback", *user);
      sender_ids = {*user, *user};
    }
  }
  if (session_broadcaster_) {
    session_broadcaster_(session_id, echo, conn, sender_ids);
  } else {
    logging::Debug("No session broadcaster: the prompt of session {} is not shown to its other connections",
                   session_id);
  }

  auto session = RZ_TRY(engine_.GetSession(session_id));
  ResponseChannel responses;
  {
    // The lock covers just the copy of the channel and is released before startStreaming takes
    // streams_mu_, so the two locks are never held together here.
    std::shared_lock lock(session->resp_mu);
    responses = session->response_chan;
  }
  return startStreaming(conn, std::move(responses), session_id);
}

// Starts one background task per answer and returns without waiting for it. The prompt has already
// gone to the engine by then, so an error from here means that the answer is not streamed, not
// that the prompt was refused.
base::Status AgentHandler::startStreaming(const AgentConnPtr& conn, ResponseChannel responses,
                                          const std::string& session_id) {
  if (!response_streamer_) {
    logging::Debug("No response streamer: the answer of session {} reaches its connections through the engine",
                   session_id);
    return base::OkStatus();
  }
  // Held across the sweep, the count and the insertion, so two prompts arriving together cannot
  // both take the last free place.
  std::lock_guard lock(streams_mu_);
  // Finished tasks leave the list here, before the count, so that they do not use up places;
  // nothing removes them at the moment they finish.
  streams_.remove_if([](const StreamingTask& t) { return t.done->load(); });
  if (streams_.size() >= kMaxStreamingTasks) {
    logging::Error("Not streaming the answer of session {}: {} answers are streaming already", session_id,
                   kMaxStreamingTasks);
    return base::Errorf("failed to stream the answer: {} answers are streaming already", kMaxStreamingTasks);
  }
  // The list entry and the task share ownership of the flag, so it stays valid whichever of them
  // goes first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The task holds its own copies of the connection pointer, channel and id, but only a plain
  // pointer to the handler, which must therefore outlive it.
  streams_.push_back(StreamingTask{
      .done = done,
      .task = base::Task(base::Background(),
                         [this, conn, responses = std::move(responses), session_id, done](const base::ContextPtr& ctx) {
                           base::ReserveThreadHeap();
                           // An exception from the streamer is logged here so that the line
                           // setting the flag still runs; otherwise the entry would keep counting
                           // against kMaxStreamingTasks.
                           try {
                             response_streamer_(ctx, conn, responses, session_id);
                           } catch (const std::exception& e) {
                             logging::Error("Streaming the answer of session {} failed: {}", session_id, e.what());
                           }
                           done->store(true);
                         })});
  return base::OkStatus();
}

// Sweeps before counting, so the result covers only tasks whose flag is not yet set. It changes
// the list and therefore needs the lock too.
std::size_t AgentHandler::StreamingTasks() {
  std::lock_guard lock(streams_mu_);
  streams_.remove_if([](const StreamingTask& t) { return t.done->load(); });
  return streams_.size();
}

base::Status AgentHandler::handleFiberEndSession(const AgentConnPtr& conn, const base::json::Value& message) {
  const std::string session_id = payloadSessionID(message);
  RZ_TRY(checkOwnership(*conn, session_id));
  RZ_TRY(engine_.EndSession(session_id));
  // Runs only once the engine has ended the session; when EndSession fails, the buffer is left
  // alone.
  cleanupSessionBuffer(session_id);
  base::json::Value reply = base::json::Value::object();
  reply["type"] = "session_ended";
  return safeWriteJSON(*conn, reply);
}

base::Status AgentHandler::handleFiberInterruptSession(const AgentConnPtr& conn, const base::json::Value& message) {
  const std::string session_id = payloadSessionID(message);
  RZ_TRY(checkOwnership(*conn, session_id));
  logging::Info("Interrupting session: {}", session_id);
  if (auto st = engine_.InterruptSession(session_id); !st) {
    logging::Error("Failed to interrupt session {}: {}", session_id, st.error().message());
    sendFiberError(*conn, "failed to interrupt session: " + st.error().message());
    return st;
  }
  RZ_TRY(safeWriteJSON(*conn, statusReply("session_interrupted", session_id, "interrupted")));
  // The update follows the confirmation, and its failure is ignored: the interrupt has already
  // succeeded and the client has been told.
  if (auto session = engine_.GetSession(session_id)) (void)sendSessionUpdate(*conn, *session, session_id);
  return base::OkStatus();
}

base::Status AgentHandler::handleFiberStopLoop(const AgentConnPtr& conn, const base::json::Value& message) {
  const std::string session_id = payloadSessionID(message);
  RZ_TRY(checkOwnership(*conn, session_id));
  logging::Info("Stopping loop for session: {}", session_id);
  if (auto st = engine_.StopLoop(session_id); !st) {
    sendFiberError(*conn, "failed to stop loop: " + st.error().message());
    return st;
  }
  // No reply: the loop reports the stop to the session's connections itself.
  return base::OkStatus();
}

base::Status AgentHandler::handleFiberDeleteSession(const AgentConnPtr& conn, const base::json::Value& message) {
  const std::string session_id = payloadSessionID(message);
  // Must come before the deletion, because the owner is read from the stored session.
  RZ_TRY(checkOwnership(*conn, session_id));
  if (auto st = engine_.DeleteSession(session_id); !st) {
    sendFiberError(*conn, "failed to delete session: " + st.error().message());
    return base::Wrap(st.error(), "failed to delete session");
  }
  return safeWriteJSON(*conn, statusReply("session_deleted", session_id, "deleted"));
}

base::Status AgentHandler::sendSessionUpdate(AgentConn& conn, const std::shared_ptr<AgentSession>& session,
                                             const std::string& session_id) {
  // The record comes fresh from the engine, so the update shows the state at this moment and not
  // what the caller saw earlier.
  auto current = engine_.GetSessionRecord(session_id);
  if (!current) return std::move(current).error();
  Session record = std::move(*current);
  (void)session;
  // The avatar is looked up only when the record names one but does not carry it. If the look-up
  // fails, the update still goes out with the id alone.
  if (record.SelectedAvatarID && !record.SelectedAvatar) {
    if (auto avatar = engine_.GetAvatar(*record.SelectedAvatarID)) record.SelectedAvatar = std::move(*avatar);
  }
  base::json::Value v = base::json::Value::object();
  v["type"] = "session_updated";
  v["session_id"] = session_id;
  v["status"] = record.Status;
  const std::string branch = record.GitBranch;
  v["session"] = record;
  // The branch is repeated at the top level only when there is one; clients must expect the field
  // to be absent.
  if (!branch.empty()) v["git_branch"] = branch;
  return safeWriteJSON(conn, v);
}

// Handlers read this member without a lock, so it must be set before connections are served. The
// same holds for the response streamer.
void AgentHandler::SetSessionBroadcaster(SessionBroadcaster broadcaster) {
  session_broadcaster_ = std::move(broadcaster);
}
// While no streamer is set, startStreaming returns OK and starts no task.
void AgentHandler::SetResponseStreamer(ResponseStreamer streamer) { response_streamer_ = std::move(streamer); }
void AgentHandler::SetPendingQuestionsSource(PendingQuestionsSource source) { pending_questions_ = std::move(source); }
void AgentHandler::SetSubagentLister(SubagentLister lister) { subagent_lister_ = std::move(lister); }

}  // namespace rezaza::server::agents
