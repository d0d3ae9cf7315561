/*
 * Holds the message types of the agent socket as constant tables and checks inbound messages
 * against them. FindInbound turns a type string into its table entry; DecodeInbound walks that
 * entry's field list and hands each key it finds to decodeField, which tries the decoding the
 * field's kind asks for. The decoded values are thrown away: only success or the first error comes
 * back. The outbound table names keys without kinds, and nothing here checks a message against it.
 * The tables are constexpr, so the functions share no changing state and need no lock.
 */
#include "agentsocket/message_types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "base/uuid.h"
#include "policy/always_allow_rule.h"
#include "engine/session_records.h"

namespace rezaza::server::agents {

namespace {

using K = FieldKind;
using R = Routing;

// Payload keys of the inbound types. Arrays are named after the payload they describe.
constexpr std::array<PayloadField, 1> kAuthFields{{{"token", K::kAny}}};
// The kind demands a string that parses as a UUID, but only when the key is there: a message
// without "session_id" passes DecodeInbound, and the handler has to notice.
constexpr std::array<PayloadField, 1> kSessionIDOnly{{{"session_id", K::kSessionID}}};
// Handlers that read single keys check them themselves, with texts of their own.
constexpr std::array<PayloadField, 1> kSessionIDRead{{{"session_id", K::kAny}}};
// With kAny throughout, a "limit" that is a string passes as well as a number; the list tells
// which keys the payload has, and the handler judges the values.
constexpr std::array<PayloadField, 3> kLoadMessagesFields{
    {{"session_id", K::kAny}, {"limit", K::kAny}, {"before_sequence", K::kAny}}};
constexpr std::array<PayloadField, 2> kSessionSkillFields{{{"session_id", K::kAny}, {"skill_id", K::kAny}}};
// The bulk actions decode their record with "failed to parse <type> message".
constexpr std::array<PayloadField, 1> kProjectFilterFields{{{"project_id", K::kAny, true}}};
// Here "options" must decode as a whole SessionOptions record, so one bad member inside it rejects
// the message before the handler runs.
constexpr std::array<PayloadField, 2> kCreateSessionFields{{{"session_id", K::kSessionID}, {"options", K::kSessionOptions}}};
// DecodeInbound reads only the key and the kind of an entry, not the third value. "prompt", which
// has it, and "session_id", which does not, are both skipped when missing, so a message with
// neither "prompt" nor "content" passes this check.
constexpr std::array<PayloadField, 3> kSendPromptFields{
    {{"session_id", K::kSessionID}, {"prompt", K::kString, true}, {"content", K::kContentBlocks, true}}};
constexpr std::array<PayloadField, 4> kChangeModelFields{{{"session_id", K::kSessionID},
                                                          {"provider", K::kString},
                                                          {"model", K::kString},
                                                          {"base_url", K::kString, true}}};
// Unlike the "options" of create_session, these need only be an object; their members are not
// looked at.
constexpr std::array<PayloadField, 2> kCreateHandoverFields{{{"session_id", K::kSessionID}, {"options", K::kObject}}};
// "use_existing_session" holds a session id despite its name, so true or false in it is refused.
// "new_session_config" is held to the same record as the "options" of create_session.
constexpr std::array<PayloadField, 6> kAcceptHandoverFields{{{"handover_token", K::kString},
                                                             {"new_session_config", K::kSessionOptions, true},
                                                             {"use_existing_session", K::kSessionID, true},
                                                             {"auto_start", K::kBool},
                                                             {"initial_prompt", K::kString, true},
                                                             {"keep_permissions", K::kBool, true}}};
// Only the session id has to be a UUID; "question_id" may be any string, and "answers" may have
// any shape.
constexpr std::array<PayloadField, 3> kQuestionResponseFields{
    {{"session_id", K::kSessionID}, {"question_id", K::kString}, {"answers", K::kAny}}};
constexpr std::array<PayloadField, 2> kQuestionDismissFields{{{"session_id", K::kSessionID}, {"question_id", K::kString}}};
// A message without "approved" passes, so the handler must not take the check as proof that a
// decision was given.
constexpr std::array<PayloadField, 3> kPermissionResponseFields{
    {{"session_id", K::kSessionID}, {"permission_id", K::kString}, {"approved", K::kBool}}};
// The rule is decoded as a full AlwaysAllowRule here, whereas removing one takes just its id as a
// string.
constexpr std::array<PayloadField, 3> kAddRuleFields{
    {{"session_id", K::kSessionID}, {"rule", K::kRule}, {"permission_id", K::kString, true}}};
constexpr std::array<PayloadField, 2> kRemoveRuleFields{{{"session_id", K::kSessionID}, {"rule_id", K::kString}}};
constexpr std::array<PayloadField, 2> kToggleYOLOFields{{{"session_id", K::kSessionID}, {"enabled", K::kBool}}};
constexpr std::array<PayloadField, 3> kSubscribeProjectFields{
    {{"session_id", K::kSessionID}, {"project_id", K::kString}, {"working_dir", K::kString}}};
constexpr std::array<PayloadField, 2> kUnsubscribeProjectFields{{{"session_id", K::kSessionID}, {"project_id", K::kString}}};
constexpr std::span<const PayloadField> kNoFields;

// Each entry gives the type, the record name used while decoding, the fields and the routing.
// routeFiberMessage does not read the routing: how a handler is really called is set in
// installSessionHandlers and installOwnHandlers, so a change to one needs the same change in the
// other. The size must match the number of entries: too small does not compile, but too large
// leaves blank entries at the end. The same goes for the other arrays here.
constexpr std::array<InboundType, 31> kInbound{{
    {"auth", "AuthMessage", kAuthFields, R::kReadLoop},
    {"ping", "BaseMessage", kNoFields, R::kRouter},
    {"create_session", "CreateSessionMessage", kCreateSessionFields, R::kWithRegister},
    {"send_prompt", "SendPromptMessage", kSendPromptFields, R::kWithRegister},
    {"end_session", "EndSessionMessage", kSessionIDOnly, R::kMessage},
    {"interrupt_session", "InterruptSessionMessage", kSessionIDOnly, R::kMessage},
    {"stop_loop", "StopLoopMessage", kSessionIDOnly, R::kMessage},
    {"delete_session", "DeleteSessionMessage", kSessionIDOnly, R::kMessage},
    {"list_sessions", "ListSessionsMessage", kNoFields, R::kRegisterOnly},
    {"load_messages", "LoadMessagesMessage", kLoadMessagesFields, R::kWithRegister},
    {"subscribe_session", "SubscribeSessionMessage", kSessionIDRead, R::kWithRegister},
    {"list_background_agents", "ListBackgroundAgentsMessage", kSessionIDRead, R::kMessage},
    {"kill_all_agents", "KillAllAgentsMessage", kProjectFilterFields, R::kMessage},
    {"delete_all_sessions", "DeleteAllSessionsMessage", kProjectFilterFields, R::kMessage},
    {"change_session_model", "ChangeSessionModelMessage", kChangeModelFields, R::kMessage},
    {"list_session_skills", "ListSessionSkillsMessage", kSessionIDRead, R::kMessage},
    {"add_session_skill", "AddSessionSkillMessage", kSessionSkillFields, R::kMessage},
    {"remove_session_skill", "RemoveSessionSkillMessage", kSessionSkillFields, R::kMessage},
    {"subscribe_debug_logs", "BaseMessage", kNoFields, R::kConnOnly},
    {"unsubscribe_debug_logs", "BaseMessage", kNoFields, R::kConnOnly},
    {"create_handover", "CreateHandoverMessage", kCreateHandoverFields, R::kMessage},
    {"accept_handover", "AcceptHandoverMessage", kAcceptHandoverFields, R::kMessage},
    {"user_question_response", "UserQuestionResponseMessage", kQuestionResponseFields, R::kMessage},
    {"user_question_dismiss", "UserQuestionDismissMessage", kQuestionDismissFields, R::kMessage},
    {"permission_response", "PermissionResponseMessage", kPermissionResponseFields, R::kMessage},
    {"add_always_allow_rule", "AddAlwaysAllowRuleMessage", kAddRuleFields, R::kMessage},
    {"remove_always_allow_rule", "RemoveAlwaysAllowRuleMessage", kRemoveRuleFields, R::kMessage},
    {"list_always_allow_rules", "ListAlwaysAllowRulesMessage", kSessionIDOnly, R::kMessage},
    {"toggle_yolo_mode", "ToggleYOLOModeMessage", kToggleYOLOFields, R::kMessage},
    {"subscribe_project", "SubscribeProjectMessage", kSubscribeProjectFields, R::kMessage},
    {"unsubscribe_project", "UnsubscribeProjectMessage", kUnsubscribeProjectFields, R::kMessage},
}};

// Payload keys of the outbound types.
using Keys = std::span<const std::string_view>;
// "auth_error" carries its text under "error", while the general "error" type uses "message" and
// "code", so a reader cannot treat the two alike.
constexpr std::array<std::string_view, 1> kOutError{"error"};
constexpr std::array<std::string_view, 2> kOutErrorMessage{"message", "code"};
constexpr std::array<std::string_view, 3> kOutSessionCreated{"session_id", "session", "status"};
constexpr std::array<std::string_view, 2> kOutSessionStatus{"session_id", "status"};
constexpr std::array<std::string_view, 1> kOutSessionsList{"sessions"};
// The reply names "offset", though load_messages itself lists "before_sequence" and no offset.
constexpr std::array<std::string_view, 7> kOutMessagesLoaded{"session_id", "messages",    "has_more", "count",
                                                             "total_count", "limit", "offset"};
constexpr std::array<std::string_view, 3> kOutSessionSubscribed{"session_id", "status", "message"};
constexpr std::array<std::string_view, 2> kOutAgentsList{"session_id", "agents"};
constexpr std::array<std::string_view, 2> kOutKillAll{"count", "message"};
constexpr std::array<std::string_view, 2> kOutAllDeleted{"count", "project_id"};
constexpr std::array<std::string_view, 9> kOutModelChanged{"message_id", "sequence", "session_id",
                                                           "provider",   "model",    "previous_provider",
                                                           "previous_model", "history_mode", "message"};
constexpr std::array<std::string_view, 4> kOutSessionUpdated{"session_id", "status", "session", "git_branch"};
// Shared by "agent_message" and "agent_error". It is the one key list here that names "type"
// itself.
constexpr std::array<std::string_view, 10> kOutAgentMessage{"id",       "session_id", "role",     "content",
                                                            "user_id",  "username",   "metadata", "provider",
                                                            "model_name", "type"};
constexpr std::array<std::string_view, 3> kOutToolUse{"session_id", "tool", "parameters"};
constexpr std::array<std::string_view, 6> kOutPermissionRequest{"session_id", "permission_id", "tool",
                                                                "action",     "details",       "description"};
constexpr std::array<std::string_view, 12> kOutSubagent{"session_id", "agent_id",   "agent_type", "description",
                                                        "message_type", "content",  "tool_name",  "tool_input",
                                                        "is_error",   "sequence_num", "nesting_depth", "timestamp"};
// Serves both the subscribed and the unsubscribed reply; a key added for one is listed for the
// other as well.
constexpr std::array<std::string_view, 3> kOutProjectSub{"session_id", "project_id", "status"};
constexpr std::array<std::string_view, 4> kOutGitStatus{"session_id", "project_id", "status", "timestamp"};
constexpr std::array<std::string_view, 2> kOutRulesList{"session_id", "rules"};
constexpr std::array<std::string_view, 3> kOutYOLOToggled{"session_id", "enabled", "message"};
constexpr std::array<std::string_view, 10> kOutUserQuestion{"session_id",   "question_id",    "question",
                                                            "header",       "options",        "multi_select",
                                                            "question_index", "question_total", "timestamp",
                                                            "requires_user"};
constexpr std::array<std::string_view, 3> kOutQuestionResolved{"session_id", "question_id", "reason"};
constexpr std::array<std::string_view, 2> kOutQuestionAck{"session_id", "question_id"};
constexpr std::array<std::string_view, 2> kOutQuestionsSync{"session_id", "question_ids"};
constexpr std::array<std::string_view, 2> kOutSkillsList{"session_id", "skills"};
constexpr std::array<std::string_view, 4> kOutSkillsUpdated{"session_id", "action", "skill_id", "skill_ids"};
// There is no plain "session_id" here, nor in kOutAutoHandoff: both name the session they start
// from as "source_session_id".
constexpr std::array<std::string_view, 6> kOutHandoverCreated{"handover_token", "source_session_id", "created_at",
                                                              "expires_at",     "context",           "permissions_carried"};
constexpr std::array<std::string_view, 5> kOutHandoverAccepted{"session_id", "handover_applied", "messages_imported",
                                                               "context_restored", "session"};
constexpr std::array<std::string_view, 5> kOutAutoHandoff{"source_session_id", "target_session_id", "reason",
                                                          "message_count", "threshold"};
// One list for all six loop types, from "loop_started" to "loop_failed", so it does not tell which
// of the keys a given one fills in.
constexpr std::array<std::string_view, 8> kOutLoop{"session_id",     "iteration",     "max_iterations", "goal",
                                                   "verify_command", "verify_passed", "verify_output",  "reason"};
constexpr std::array<std::string_view, 2> kOutAgentStarted{"session_id", "agent"};
constexpr std::array<std::string_view, 5> kOutAgentOutput{"session_id", "agent_id", "output", "is_error", "lines"};
constexpr std::array<std::string_view, 4> kOutAgentCompleted{"session_id", "agent_id", "final_output", "completed_at"};
constexpr std::array<std::string_view, 4> kOutAgentFailed{"session_id", "agent_id", "error_message", "last_output"};
// The replies of handleFiberSubscribeDebugLogs and handleFiberUnsubscribeDebugLogs put their text
// under this key; renaming it means changing them too.
constexpr std::array<std::string_view, 1> kOutMessage{"message"};
// Must agree with the key that EncodeDebugLogBatch writes.
constexpr std::array<std::string_view, 1> kOutEntries{"entries"};
constexpr std::array<std::string_view, 1> kOutData{"data"};
constexpr Keys kOutNone;

// Types with kOutNone, such as "pong" and "session_ended", have no payload keys listed. Entries
// may share a key list, so look for other users of a list before editing it.
constexpr std::array<OutboundType, 50> kOutbound{{
    {"auth_success", kOutNone},
    {"auth_error", kOutError},
    {"error", kOutErrorMessage},
    {"pong", kOutNone},
    {"session_created", kOutSessionCreated},
    {"session_ended", kOutNone},
    {"session_interrupted", kOutSessionStatus},
    {"session_deleted", kOutSessionStatus},
    {"sessions_list", kOutSessionsList},
    {"messages_loaded", kOutMessagesLoaded},
    {"session_subscribed", kOutSessionSubscribed},
    {"background_agents_list", kOutAgentsList},
    {"kill_all_agents_response", kOutKillAll},
    {"all_sessions_deleted", kOutAllDeleted},
    {"session_model_changed", kOutModelChanged},
    {"session_updated", kOutSessionUpdated},
    {"agent_message", kOutAgentMessage},
    {"agent_error", kOutAgentMessage},
    {"agent_tool_use", kOutToolUse},
    {"permission_request", kOutPermissionRequest},
    {"subagent_message", kOutSubagent},
    {"project_subscribed", kOutProjectSub},
    {"project_unsubscribed", kOutProjectSub},
    {"git_status_update", kOutGitStatus},
    {"permission_acknowledged", kOutNone},
    {"always_allow_rules_list", kOutRulesList},
    {"yolo_mode_toggled", kOutYOLOToggled},
    {"user_question", kOutUserQuestion},
    {"user_question_resolved", kOutQuestionResolved},
    {"user_question_acknowledged", kOutQuestionAck},
    {"user_questions_sync", kOutQuestionsSync},
    {"session_skills_list", kOutSkillsList},
    {"session_skills_updated", kOutSkillsUpdated},
    {"handover_created", kOutHandoverCreated},
    {"handover_accepted", kOutHandoverAccepted},
    {"auto_handoff", kOutAutoHandoff},
    {"loop_started", kOutLoop},
    {"loop_iteration", kOutLoop},
    {"loop_verifying", kOutLoop},
    {"loop_completed", kOutLoop},
    {"loop_stopped", kOutLoop},
    {"loop_failed", kOutLoop},
    {"background_agent_started", kOutAgentStarted},
    {"background_agent_output", kOutAgentOutput},
    {"background_agent_completed", kOutAgentCompleted},
    {"background_agent_failed", kOutAgentFailed},
    {"debug_log_subscribed", kOutMessage},
    {"debug_log_unsubscribed", kOutMessage},
    {"debug_log", kOutEntries},
    {"processes_update", kOutData},
}};

// A send_prompt content block, as its payload record reads it.
struct ContentSource {
  static constexpr std::string_view kJsonTypeName = "agents.ContentSource";
  std::string Type, MediaType, Data;
};
// Used only to try the decoding of "content". The value of "type" is not compared with anything,
// nor is it checked that a block has the text or the source its type would call for.
struct ContentBlock {
  static constexpr std::string_view kJsonTypeName = "agents.ContentBlock";
  std::string Type, Text;
  std::optional<ContentSource> Source;
};
void DecodeJson(base::json::ObjectDecoder& d, ContentSource& s) {
  d.Field("type", s.Type).Field("media_type", s.MediaType).Field("data", s.Data);
}
void DecodeJson(base::json::ObjectDecoder& d, ContentBlock& b) {
  d.Field("type", b.Type).Field("text", b.Text).Field("source", b.Source);
}

// Leaves its result in cx: a failed decoding records an error there, and the local it decoded into
// is dropped. There is no default case, so a FieldKind added without a case here would run off the
// end and be accepted unchecked.
void decodeField(const base::json::Value& v, FieldKind kind, base::json::DecodeContext& cx) {
  switch (kind) {
    case K::kString: {
      std::string s;
      base::json::DecodeValue(v, s, cx);
      return;
    }
    case K::kSessionID: {
      // A session id is a UUID record on the other side: a string that must parse.
      if (!v.is_string()) {
        cx.FailType(base::json::KindName(v), "uuid.UUID");
        return;
      }
      if (auto id = base::ParseUUID(v.get_ref<const std::string&>()); !id) cx.Fail(std::move(id).error());
      return;
    }
    case K::kBool: {
      bool b = false;
      base::json::DecodeValue(v, b, cx);
      return;
    }
    case K::kInt: {
      std::int64_t n = 0;
      base::json::DecodeValue(v, n, cx);
      return;
    }
    case K::kObject: {
      // Looks at the outer kind only: an empty object passes, an array does not. The expected type
      // is spelled as Go writes it, and is part of the error text.
      if (!v.is_object()) cx.FailType(base::json::KindName(v), "map[string]interface {}");
      return;
    }
    case K::kAny:
      return;
    case K::kSessionOptions: {
      SessionOptions options;
      base::json::DecodeValue(v, options, cx);
      return;
    }
    case K::kRule: {
      AlwaysAllowRule rule;
      base::json::DecodeValue(v, rule, cx);
      return;
    }
    case K::kContentBlocks: {
      // The whole array is decoded, so one malformed block fails the message even when the others
      // are good.
      std::vector<ContentBlock> blocks;
      base::json::DecodeValue(v, blocks, cx);
      return;
    }
  }
}

}  // namespace

// The spans and the pointers from FindInbound and FindOutbound refer to static tables, so they
// stay valid for the life of the program.
std::span<const InboundType> InboundTypes() { return kInbound; }
std::span<const OutboundType> OutboundTypes() { return kOutbound; }

// A linear search by exact, case-sensitive comparison: "Ping" is not found. Null means that the
// type is unknown, and the caller must test for it before DecodeInbound, which takes a reference.
const InboundType* FindInbound(std::string_view type) {
  for (const auto& t : kInbound) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

const OutboundType* FindOutbound(std::string_view type) {
  for (const auto& t : kOutbound) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// Goes by the table and not by the message: only listed keys are looked up, so this loop does not
// object to an extra key, and of two bad fields the one listed first is reported. For
// create_session with a bad "session_id" and bad "options", that is "session_id".
base::Status DecodeInbound(const InboundType& type, const base::json::Value& message) {
  // For a type without fields, such as "list_sessions", the message is not looked at, whatever
  // else it holds.
  if (type.fields.empty()) return base::Status();
  base::json::DecodeContext cx;
  // The name entered here is put back by LeaveRecord below, which the break out of the loop also
  // reaches.
  const std::string_view previous = cx.EnterRecord(type.record);
  base::json::ObjectDecoder d(message, cx);
  for (const PayloadField& f : type.fields) {
    const base::json::Value* member = d.Find(f.key);
    // Null counts as missing: {"session_id": null} passes for every type that lists the key.
    if (member == nullptr || member->is_null()) continue;
    cx.PushField(f.key);
    decodeField(*member, f.kind, cx);
    // Popped before the error is tested, so that each push has its pop even when the loop stops
    // here.
    cx.PopField();
    if (cx.error()) break;
  }
  cx.LeaveRecord(previous);
  // The type goes into the text, so a bad create_session is reported with "invalid create_session
  // message" around the field's own error.
  if (cx.error()) return base::Wrap(*cx.error(), "invalid " + std::string(type.type) + " message");
  return base::Status();
}

}  // namespace rezaza::server::agents
