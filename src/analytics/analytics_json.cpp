/*
 * Turns the analytics records into JSON values and reads the reset record back from text. The list
 * overloads push their elements one by one, and each push converts the element through the
 * single-record overload, so an element looks the same alone and inside a list. Every time goes
 * through one formatter, which shifts it to the local zone first. Only the reset record is also
 * decoded, from the same four keys that its encoder writes.
 */
#include "analytics/analytics_json.h"

#include "base/json_codec.h"
#include "base/time_text.h"

namespace rezaza::analytics {

std::string FormatAnalyticsTime(const base::Time& t) { return base::FormatRFC3339Nano(t.Local()); }

void to_json(base::json::Value& j, const Conversation& c) {
  j = base::json::Value::object();
  j["id"] = c.ID;
  j["filename"] = c.Filename;
  j["filePath"] = c.FilePath;
  j["messageCount"] = c.MessageCount;
  j["fileSize"] = c.FileSize;
  j["lastModified"] = FormatAnalyticsTime(c.LastModified);
  j["created"] = FormatAnalyticsTime(c.Created);
  j["tokens"] = c.Tokens;
  j["project"] = c.Project;
  j["status"] = c.Status;
  j["conversationState"] = c.ConversationState;
  // Empty model fields are left out instead of written as empty strings. The loader fills both
  // with "Unknown" when the environment names no model, so its records still carry the two keys.
  if (!c.ModelProvider.empty()) j["modelProvider"] = c.ModelProvider;
  if (!c.ModelName.empty()) j["modelName"] = c.ModelName;
}

void to_json(base::json::Value& j, const Process& p) {
  j = base::json::Value::object();
  j["PID"] = p.PID;
  j["Command"] = p.Command;
  j["WorkingDir"] = p.WorkingDir;
  j["StartTime"] = FormatAnalyticsTime(p.StartTime);
  j["Status"] = p.Status;
  j["User"] = p.User;
}

void to_json(base::json::Value& j, const ProcessStats& s) {
  j = base::json::Value::object();
  j["Total"] = s.Total;
  j["WithKnownWorkingDir"] = s.WithKnownWorkingDir;
  j["WithUnknownWorkingDir"] = s.WithUnknownWorkingDir;
  // Made before the loop, so that an empty list is written as [] and the key is not missing.
  j["Processes"] = base::json::Value::array();
  for (const Process& p : s.Processes) j["Processes"].push_back(p);
}

void to_json(base::json::Value& j, const BackgroundShell& s) {
  j = base::json::Value::object();
  j["shell_id"] = s.ShellID;
  j["pid"] = s.PID;
  j["command"] = s.Command;
  j["status"] = s.Status;
  j["start_time"] = FormatAnalyticsTime(s.StartTime);
  j["working_dir"] = s.WorkingDir;
}

void to_json(base::json::Value& j, const ShellStats& s) {
  j = base::json::Value::object();
  j["total"] = s.Total;
  j["running"] = s.Running;
  j["idle"] = s.Idle;
  j["shells"] = base::json::Value::array();
  for (const BackgroundShell& b : s.Shells) j["shells"].push_back(b);
}

void DecodeJson(base::json::ObjectDecoder& d, ResetPoint& p) {
  d.Field("timestamp", p.Timestamp)
      .Field("tokenDelta", p.TokenDelta)
      .Field("conversationDelta", p.ConversationDelta)
      .Field("reason", p.Reason);
}

base::Result<std::string> EncodeResetPoint(const ResetPoint& p) {
  base::json::Value j = base::json::Value::object();
  j["timestamp"] = FormatAnalyticsTime(p.Timestamp);
  j["tokenDelta"] = p.TokenDelta;
  j["conversationDelta"] = p.ConversationDelta;
  j["reason"] = p.Reason;
  return base::json::Marshal(j, {.indent = "  "});
}

base::Result<ResetPoint> DecodeResetPoint(std::string_view text) { return base::json::DecodeText<ResetPoint>(text); }

}  // namespace rezaza::analytics
