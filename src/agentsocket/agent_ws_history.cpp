// The agent socket's listing, history and subscription messages: list_sessions,
// load_messages, subscribe_session (with the re-sync of pending questions and background
// agents), list_background_agents, the bulk actions kill_all_agents and
// delete_all_sessions, and change_session_model. Lists and bulk actions of a signed-in user cover only the sessions
// that user may access; so does the process list each connection is sent.
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "base/json_codec.h"
#include "base/time_text.h"
#include "base/try.h"
#include "base/uuid.h"
#include "logging/logger.h"
#include "logging/plain_log.h"
#include "agentsocket/agent_handler.h"
#include "engine/agent_session.h"
#include "engine/session_engine.h"
#include "engine/session_storage.h"

namespace rezaza::server::agents {

namespace {

// A typed payload without session_id decodes to the zero UUID.
constexpr std::string_view kZeroSessionIDText = "00000000-0000-0000-0000-000000000000";

// The session_id of a single-key payload. On failure the error text is also the one the
// client is written.
struct SessionIDCheck {
  // Meaningful only when `error` is empty, so callers test `error` before they use it.
  std::string id;
  std::string error;           // written to the client and returned
  std::optional<base::Error> cause;  // the parse error behind "invalid session ID format"
};

// Separates two failures: a key that is absent or not a string, which has no cause, and text that
// ParseUUID rejects, which keeps the parse error for callers that wrap it. On success the id is
// ParseUUID's result, not the client's own text.
SessionIDCheck readSessionID(const base::json::Value& message) {
  auto it = message.find("session_id");
  if (it == message.end() || !it->is_string()) return {.error = "missing or invalid session_id"};
  auto id = base::ParseUUID(it->get_ref<const std::string&>());
  if (!id) return {.error = "invalid session ID format", .cause = std::move(id).error()};
  return {.id = std::move(*id)};
}

// A whole number read from a JSON number (a fraction cut off), or `fallback` when the key
// is absent or holds anything else.
std::int64_t readCount(const base::json::Value& message, std::string_view key, std::int64_t fallback) {
  auto it = message.find(key);
  // A number sent as text, such as "50", is not a number here and gives the fallback, as do null
  // and true.
  if (it == message.end() || !it->is_number()) return fallback;
  // The JSON library also calls unsigned values integers, so they are excluded here and handled
  // below, where they may exceed the signed range.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // Too large a value becomes the largest int64 instead of wrapping round to a negative count.
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  // Cuts towards zero: 50.9 becomes 50 and -2.7 becomes -2.
  const double d = std::trunc(it->get<double>());
  if (!(d > static_cast<double>(std::numeric_limits<std::int64_t>::min()))) return std::numeric_limits<std::int64_t>::min();
  // The largest int64 rounds up to 2^63 as a double, a value the cast below could not hold, so
  // only doubles strictly below it get through; 1e30 returns the largest int64. The tests are
  // negated so that a NaN would also return early instead of reaching the cast.
  if (!(d < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

// The optional project_id of a bulk action, decoded as its record would be.
base::Result<std::optional<std::string>> readProjectFilter(const base::json::Value& message, std::string_view type,
                                                           std::string_view record) {
  base::json::DecodeContext cx;
  // Names the record for the decoder's errors; the previous name is put back by LeaveRecord below.
  const std::string_view previous = cx.EnterRecord(record);
  std::optional<std::string> project_id;
  base::json::ObjectDecoder d(message, cx);
  d.Field("project_id", project_id);
  cx.LeaveRecord(previous);
  // Field returns nothing to test: a decoding error is collected in the context, so it must be
  // checked before project_id is used.
  if (cx.error()) return base::Wrap(*cx.error(), "failed to parse " + std::string(type) + " message");
  return project_id;
}

// The slim record of sessions_list.
base::json::Value lightSession(const Session& s) {
  // Converts the whole record and copies out a few keys, so those values have the same form as in
  // the full record.
  const base::json::Value full = s;
  base::json::Value v = base::json::Value::object();
  for (std::string_view key : {"id", "created_at", "updated_at", "status", "message_count", "cost_usd"}) {
    // at() throws when a key is missing, so the record's JSON must contain each key listed here,
    // and "options" below, for every session.
    v[std::string(key)] = full.at(std::string(key));
  }
  // From here on an unset field is left out of the object rather than sent as empty or null.
  if (!s.ModelName.empty()) v["model_name"] = s.ModelName;
  if (!s.Provider.empty()) v["provider"] = s.Provider;
  if (!s.GitBranch.empty()) v["git_branch"] = s.GitBranch;
  if (s.ProjectID) v["project_id"] = *s.ProjectID;
  if (s.SelectedAvatarID) v["selected_avatar_id"] = *s.SelectedAvatarID;
  if (s.SelectedAvatar) v["selected_avatar"] = *s.SelectedAvatar;
  v["options"] = full.at("options");
  return v;
}

// Sessions in any other status are still listed, but listing them does not attach the connection.
bool isAttachable(std::string_view status) {
  return status == kSessionStatusActive || status == kSessionStatusIdle || status == kSessionStatusProcessing;
}

}  // namespace

// Returns a test on a session's owner, or an empty function when the connection has no recorded
// user, meaning no restriction. Callers must check for the empty one before they call it, as
// calling it throws. The filter holds copies of the user and id, so it does not depend on the
// connection.
std::function<bool(const std::optional<std::string>&)> AgentHandler::ownerFilterFor(const AgentConn& conn) {
  const std::optional<std::string> user = GetConnectionUser(conn);
  if (!user) return nullptr;
  // Looked up once, before the filter runs under the engine's lock.
  return [user = *user, id = lookupUserID(*user)](const std::optional<std::string>& owner) {
    return OwnerAllows(owner, user, id);
  };
}

// Lists the stored sessions, drops those the user may not access, attaches the connection to the
// ones in an attachable status, and replies with slim records.
base::Status AgentHandler::handleFiberListSessions(const AgentConnPtr& conn, const RegisterFn& register_session) {
  logging::PlainLog("handleFiberListSessions: Fetching all sessions from database");
  auto listed = engine_.ListAllSessions("all");
  if (!listed) {
    logging::PlainLogf("ERROR: Failed to list sessions: {}", listed.error().message());
    sendFiberError(*conn, "failed to list sessions: " + listed.error().message());
    return base::Wrap(listed.error(), "failed to list sessions");
  }
  std::vector<Session> sessions = std::move(*listed);
  // Must come before the registration loop, which makes no ownership check of its own: what is
  // left in the list is what the connection gets attached to.
  if (auto allowed = ownerFilterFor(*conn)) {
    std::erase_if(sessions, [&](const Session& s) { return !allowed(s.OwnerUserID); });
  }

  logging::PlainLogf("handleFiberListSessions: Found {} sessions in database", sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    logging::PlainLogf("  Session {}: ID={}, Status={}, Created={}", i + 1, sessions[i].ID, sessions[i].Status,
                       base::FormatRFC3339(sessions[i].CreatedAt));
  }
  // A browser that reconnects and lists its sessions is attached again to the live ones.
  for (const auto& s : sessions) {
    if (!isAttachable(s.Status)) continue;
    register_session(s.ID);
    logging::Info("Registered active session {} with reconnected WebSocket", s.ID);
  }

  base::json::Value list = base::json::Value::array();
  for (auto& s : sessions) {
    // Looked up only when the record names an avatar but does not carry it. If the lookup fails,
    // the entry still has selected_avatar_id, just not the avatar.
    if (s.SelectedAvatarID && !s.SelectedAvatar) {
      if (auto avatar = engine_.GetAvatar(*s.SelectedAvatarID)) s.SelectedAvatar = std::move(*avatar);
    }
    list.push_back(lightSession(s));
  }
  base::json::Value reply = base::json::Value::object();
  reply["type"] = "sessions_list";
  reply["sessions"] = std::move(list);
  // Encoded here rather than by safeWriteJSON, so that the size can be logged and the same bytes
  // are then written.
  auto frame = base::json::Marshal(reply);
  if (!frame) return std::move(frame).error();
  if (logging::IsVerbose()) logging::PlainLogf("DEBUG: Response JSON: {}", *frame);
  logging::PlainLogf("handleFiberListSessions: Sending response with {} sessions (size: {} bytes)", sessions.size(),
                     frame->size());
  // Only a warning; the list is neither cut nor split, and is sent whole.
  if (frame->size() > kSessionsListWarnBytes) {
    logging::PlainLogf("⚠️ WARNING: Response size is approaching iOS 1MB limit: {} bytes", frame->size());
  }
  return safeWriteRaw(*conn, *frame);
}

// Attaches the connection to the session and replies with one page of its stored messages, so
// loading history also subscribes.
base::Status AgentHandler::handleFiberLoadMessages(const AgentConnPtr& conn, const base::json::Value& message,
                                                   const RegisterFn& register_session) {
  SessionIDCheck id = readSessionID(message);
  if (!id.error.empty()) {
    sendFiberError(*conn, id.error);
    return base::Error(id.error);
  }
  // Ownership is checked before registration, so a refused connection is never attached to the
  // session.
  RZ_TRY(checkOwnership(*conn, id.id));
  // Comes before the page is read, so that a message broadcast during the read is not missed by
  // this connection.
  register_session(id.id);

  std::int64_t limit = readCount(message, "limit", kDefaultMessagePage);
  const std::int64_t before = readCount(message, "before_sequence", 0);
  // An out-of-range limit falls back to the default page, not to the nearest bound: 0, -5 and
  // kMaxMessagePage + 1 all give kDefaultMessagePage.
  if (limit < 1 || limit > kMaxMessagePage) limit = kDefaultMessagePage;

  SessionStorage* storage = engine_.Storage();
  std::int64_t total = 0;
  std::vector<MessageRecord> page;
  bool has_more = false;
  // Without storage the reply is still sent, with an empty page, has_more false and a total of 0.
  if (storage != nullptr) {
    // A failed count is tolerated and leaves the total at 0, whereas a failed page read just below
    // ends the request with an error.
    if (auto count = storage->GetMessageCount(id.id)) total = *count;
    auto latest = storage->GetLatestMessages(id.id, limit, before);
    if (!latest) {
      sendFiberError(*conn, "failed to load messages: " + latest.error().message());
      return base::Wrap(latest.error(), "failed to load messages");
    }
    page = std::move(latest->first);
    has_more = latest->second;
  }

  base::json::Value messages = base::json::Value::array();
  for (const auto& record : page) messages.push_back(record);
  base::json::Value reply = base::json::Value::object();
  reply["type"] = "messages_loaded";
  reply["session_id"] = id.id;
  reply["messages"] = std::move(messages);
  reply["has_more"] = has_more;
  // The number of messages in this page; total_count is the stored count for the whole session.
  reply["count"] = page.size();
  reply["total_count"] = total;
  reply["limit"] = limit;
  // Echoes before_sequence as it was read, so it is a sequence bound and not a number of skipped
  // rows.
  reply["offset"] = before;
  return safeWriteJSON(*conn, reply);
}

// Attaches the connection to a live or stored session, then brings the client up to date in a
// fixed order: the confirmation, the status, the pending question ids, the questions themselves,
// and last any background agents.
base::Status AgentHandler::handleFiberSubscribeSession(const AgentConnPtr& conn, const base::json::Value& message,
                                                       const RegisterFn& register_session) {
  SessionIDCheck id = readSessionID(message);
  if (!id.error.empty()) {
    sendFiberError(*conn, id.error);
    if (id.cause) return base::Wrap(*id.cause, id.error);
    return base::Error(id.error);
  }
  const std::string& session_id = id.id;
  RZ_TRY(checkOwnership(*conn, session_id));
  logging::Info("📥 handleFiberSubscribeSession: Incoming subscribe request for session {}", session_id);

  auto live = engine_.GetSession(session_id);
  std::string live_status;
  if (live) {
    // Used only in the log lines; the status the client receives for a live session comes from
    // sendSessionUpdate.
    if (auto record = engine_.GetSessionRecord(session_id)) live_status = record->Status;
    logging::Debug("Subscribing WebSocket to active session: {} (status: {})", session_id, live_status);
  } else {
    logging::Info("Session {} not in memory, checking database", session_id);
    if (SessionStorage* storage = engine_.Storage(); storage != nullptr) {
      // Reads one message merely to probe the store. Only an error refuses the subscription; a
      // read that succeeds with no messages passes.
      if (auto first = storage->GetMessages(session_id, 1, 0); !first) {
        sendFiberError(*conn, "session not found: " + session_id);
        return base::Wrap(first.error(), "session not found in memory or database");
      }
    }
    logging::Debug("Subscribing WebSocket to database session: {} (not currently active)", session_id);
  }

  // Done for stored sessions too, so the connection is already attached should the session become
  // live later.
  register_session(session_id);
  logging::Info("🔗 Session {} now has {} active connection(s)", session_id, SessionConnections(session_id).size());

  base::json::Value reply = base::json::Value::object();
  reply["type"] = "session_subscribed";
  reply["session_id"] = session_id;
  if (live) {
    reply["status"] = "subscribed";
    reply["message"] =
        fmt::format("Successfully subscribed to session {}. You will now receive real-time updates.", session_id);
  } else {
    reply["status"] = "subscribed_database";
    reply["message"] = fmt::format(
        "Successfully subscribed to session {}. This session is not currently active, but you will receive "
        "updates if it becomes active.",
        session_id);
  }
  // A failure to write the confirmation ends the handler. The writes after it are only logged when
  // they fail, so one lost update does not stop the rest.
  RZ_TRY(safeWriteJSON(*conn, reply));

  if (live) {
    logging::Info("📤 📤 📤 Sending current session status on subscribe: sessionID={}, status={}", session_id,
                  live_status);
    if (auto st = sendSessionUpdate(*conn, *live, session_id); !st) {
      logging::Error("Failed to send initial session status: {}", st.error().message());
    }
    std::vector<base::json::Value> questions;
    // The hook is optional. Without it the list stays empty, and the sync is still sent with no
    // ids.
    if (pending_questions_) questions = pending_questions_(*live);
    sendQuestionsSync(*conn, questions, session_id);
  } else {
    // With no live session there are no questions to offer, so the client is told so with an empty
    // id list.
    sendQuestionsSync(*conn, {}, session_id);
    // Idle is the answer unless the last branch below finds a usable stored status; missing
    // storage, a failed read and a stale "processing" all keep it.
    std::string status(kSessionStatusIdle);
    SessionStorage* storage = engine_.Storage();
    if (storage == nullptr) {
      logging::Info("📤 📤 📤 No storage available, sending default idle status for session: {}", session_id);
    } else if (auto stored = storage->GetSession(session_id); !stored) {
      logging::Info("📤 📤 📤 Could not fetch DB status for session {}, defaulting to idle: {}", session_id,
                    stored.error().message());
    } else if (stored->Status == kSessionStatusProcessing) {
      // No live session runs that turn any more.
      logging::Info("📤 📤 📤 Session {} was 'processing' in DB but not in memory (stale) - normalizing to idle",
                    session_id);
    } else {
      status = stored->Status;
      logging::Info("📤 📤 📤 Sending persisted status '{}' for database-only session: {}", status, session_id);
    }
    base::json::Value update = base::json::Value::object();
    update["type"] = "session_updated";
    update["session_id"] = session_id;
    update["status"] = status;
    if (auto st = safeWriteJSON(*conn, update); !st) {
      logging::Error("Failed to send session status: {}", st.error().message());
    }
  }

  if (subagent_lister_) {
    base::json::Value agents = subagent_lister_(session_id);
    // Nothing is sent when there are no agents, unlike the reply to list_background_agents, which
    // is sent in any case.
    if (agents.is_array() && !agents.empty()) {
      // Taken before the list is moved into the frame, since the log line below still needs the
      // count.
      const std::size_t n = agents.size();
      base::json::Value list = base::json::Value::object();
      list["type"] = "background_agents_list";
      list["session_id"] = session_id;
      list["agents"] = std::move(agents);
      if (auto st = safeWriteJSON(*conn, list); !st) {
        logging::Error("Failed to send background agents list: {}", st.error().message());
      } else {
        logging::Info("📦 Sent {} background agents on subscribe for session {}", n, session_id);
      }
    }
  }
  return base::OkStatus();
}

// Sends the complete set of pending ids first and then each question in full, so the client knows
// the whole set before the first question arrives.
void AgentHandler::sendQuestionsSync(AgentConn& conn, const std::vector<base::json::Value>& questions,
                                     const std::string& session_id) {
  base::json::Value ids = base::json::Value::array();
  // A question without the key contributes an empty id. Each entry must be a JSON object, as
  // value() throws on anything else.
  for (const auto& q : questions) ids.push_back(q.value("question_id", ""));
  base::json::Value sync = base::json::Value::object();
  sync["type"] = "user_questions_sync";
  sync["session_id"] = session_id;
  sync["question_ids"] = std::move(ids);
  if (auto st = safeWriteJSON(conn, sync); !st) {
    logging::Error("Failed to send question sync: {}", st.error().message());
    // Without the id list the questions are not sent at all; a failure on a single question below
    // does not stop the others.
    return;
  }
  for (const auto& q : questions) {
    logging::Info("📋 Session {} has pending question, re-sending to frontend: {}", session_id,
                  q.value("question_id", ""));
    if (auto st = safeWriteJSON(conn, q); !st) logging::Error("Failed to send pending question: {}", st.error().message());
  }
}

base::Status AgentHandler::handleFiberListBackgroundAgents(const AgentConnPtr& conn,
                                                           const base::json::Value& message) {
  SessionIDCheck id = readSessionID(message);
  if (!id.error.empty()) {
    sendFiberError(*conn, id.error);
    if (id.cause) return base::Wrap(*id.cause, id.error);
    return base::Error(id.error);
  }
  RZ_TRY(checkOwnership(*conn, id.id));
  base::json::Value agents = subagent_lister_ ? subagent_lister_(id.id) : base::json::Value();
  // No lister, a result that is not a list and an empty list all become null, so the client sees
  // "agents": null rather than [].
  if (!agents.is_array() || agents.empty()) agents = nullptr;
  base::json::Value reply = base::json::Value::object();
  reply["type"] = "background_agents_list";
  reply["session_id"] = id.id;
  reply["agents"] = std::move(agents);
  return safeWriteJSON(*conn, reply);
}

base::Status AgentHandler::handleFiberKillAllAgents(const AgentConnPtr& conn, const base::json::Value& message) {
  // A project_id that cannot be decoded returns here, before any session is ended; the error is
  // handed back and not written to the client by this handler.
  auto project_id = RZ_TRY(readProjectFilter(message, "kill_all_agents", "KillAllAgentsMessage"));
  const std::optional<std::string> user = GetConnectionUser(*conn);
  if (user) {
    logging::Info("SECURITY: User {} requested kill_all_agents (project_id: {})", *user, project_id.value_or(""));
  }
  // A signed-in user ends only the sessions that user may access.
  const std::int64_t count = engine_.EndAllSessions(project_id, ownerFilterFor(*conn));
  // An empty project_id is worded like an absent one. Ending 3 sessions with project "p1" reads
  // "Killed 3 agent sessions for project p1"; without a project the text stops after "sessions".
  const std::string suffix = project_id && !project_id->empty() ? " for project " + *project_id : "";
  base::json::Value reply = base::json::Value::object();
  reply["type"] = "kill_all_agents_response";
  reply["count"] = count;
  reply["message"] = fmt::format("Killed {} agent sessions{}", count, suffix);
  return safeWriteJSON(*conn, reply);
}

// Works like handleFiberKillAllAgents, with the same project and owner filters, but the engine may
// fail here, and the client is then told instead of being sent a count.
base::Status AgentHandler::handleFiberDeleteAllSessions(const AgentConnPtr& conn, const base::json::Value& message) {
  auto project_id = RZ_TRY(readProjectFilter(message, "delete_all_sessions", "DeleteAllSessionsMessage"));
  const std::optional<std::string> user = GetConnectionUser(*conn);
  if (user) {
    logging::Info("SECURITY: User {} requested delete_all_sessions (project_id: {})", *user,
                  project_id.value_or(""));
  }
  auto deleted = engine_.DeleteAllSessions(project_id, ownerFilterFor(*conn));
  if (!deleted) {
    sendFiberError(*conn, "failed to delete all sessions: " + deleted.error().message());
    return base::Wrap(deleted.error(), "failed to delete all sessions");
  }
  base::json::Value reply = base::json::Value::object();
  reply["type"] = "all_sessions_deleted";
  reply["count"] = *deleted;
  // Echoed only when a project was really named, so its absence tells the client that the deletion
  // was not limited to one.
  if (project_id && !project_id->empty()) reply["project_id"] = *project_id;
  return safeWriteJSON(*conn, reply);
}

// Checks the right to set a base URL, then ownership, and only then asks the engine to switch. The
// engine's answer goes to the requesting connection alone.
base::Status AgentHandler::handleFiberChangeSessionModel(const AgentConnPtr& conn, const base::json::Value& message) {
  // The router has checked the keys' kinds; a missing one reads as empty.
  auto text = [&](const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string session_id(kZeroSessionIDText);
  // A missing or malformed id is not refused here: the request goes on with the zero UUID, and the
  // ownership check and the engine decide about it.
  if (auto id = base::ParseUUID(text("session_id")); id.ok()) session_id = *id;
  const std::string provider = text("provider");
  const std::string model = text("model");
  std::optional<std::string> base_url;
  if (auto it = message.find("base_url"); it != message.end() && it->is_string()) base_url = it->get<std::string>();
  // Only a URL with some non-blank character needs a user principal. An absent one, "" and "  "
  // skip the check, but the engine still gets a blank one as text and an absent one as no value.
  if (base_url && base_url->find_first_not_of(" \t\r\n") != std::string::npos) {
    // Returns OK although the request is refused, so that RunConnection does not add a "message
    // handling failed" error.
    if (!RequireUserPrincipal(*conn, "Setting a custom base URL")) return base::OkStatus();
  }
  RZ_TRY(checkOwnership(*conn, session_id));
  logging::Info("🔀 Model switch request: session={}, provider={}, model={}", session_id, provider, model);
  auto changed = engine_.ChangeSessionModel(session_id, provider, model, base_url);
  if (!changed) {
    logging::Error("❌ Failed to switch model: {}", changed.error().message());
    sendFiberError(*conn, "Failed to switch model: " + changed.error().message());
    return std::move(changed).error();
  }
  return safeWriteJSON(*conn, *changed);
}

// Gathers the watching connections, reads the owners of live sessions once, then builds and queues
// a separate frame for each connection, because each user may see different processes.
void AgentHandler::BroadcastProcessesUpdate(const base::json::Value& data) {
  // Each distinct connection once, as BroadcastToAll reaches them.
  std::vector<AgentConnPtr> conns;
  {
    // Held only while the pointers are copied, so neither the engine's session list nor the
    // encoding runs under it.
    std::shared_lock lock(session_connections_mu_);
    std::set<const void*> seen;
    for (const auto& [id, list] : session_connections_) {
      for (const auto& c : list) {
        // A connection attached to three sessions is in three lists; insert reports true only the
        // first time its id is seen, so it gets one frame.
        if (seen.insert(c->id()).second) conns.push_back(c);
      }
    }
  }
  if (conns.empty()) return;
  // contains() must come first, because operator[] on a constant object does not allow a missing
  // key. The result points into `data`, not into the per-connection copies.
  const base::json::Value* processes = data.is_object() && data.contains("processes") ? &data["processes"] : nullptr;
  // One owner read for all connections; entries name their agent session by session_id.
  std::map<std::string, std::optional<std::string>> owners;
  if (processes != nullptr && processes->is_array()) {
    for (const auto& s : engine_.ListLiveSessions()) owners[s.ID] = s.OwnerUserID;
  }
  for (const auto& c : conns) {
    // Each connection gets its own copy, so what is filtered out for one user does not affect the
    // next. With no filter the data goes out as given.
    base::json::Value mine = data;
    if (auto allowed = ownerFilterFor(*c); allowed && processes != nullptr && processes->is_array()) {
      base::json::Value kept = base::json::Value::array();
      for (const auto& p : *processes) {
        // An entry that is not an object, or has no session_id, reads as an empty id; it is left
        // out unless a live session has that id.
        const std::string sid = p.is_object() ? p.value("session_id", "") : "";
        auto it = owners.find(sid);
        // An entry whose session is no longer live cannot be checked and is left out.
        if (it != owners.end() && allowed(it->second)) kept.push_back(p);
      }
      // Rewritten to match the filtered list: of 5 processes with 2 allowed, this connection is
      // told 2, so the total does not reveal the others.
      mine["count"] = kept.size();
      mine["processes"] = std::move(kept);
    }
    base::json::Value frame = base::json::Value::object();
    frame["type"] = "processes_update";
    frame["data"] = std::move(mine);
    auto text = base::json::Marshal(frame);
    // An encoding failure skips just this connection and the loop goes on to the next.
    if (!text) continue;
    // Written on the blocking pool, so a slow peer does not hold up the caller or the other
    // frames' encoding. The job holds its own copy of the pointer and the text, as both locals are
    // gone when it runs.
    base::BlockingExecutor().Post([c, text = std::move(*text)] {
      if (auto st = c->WriteText(text); !st) logging::Debug("Failed to broadcast to client: {}", st.error().message());
    });
  }
}

}  // namespace rezaza::server::agents
