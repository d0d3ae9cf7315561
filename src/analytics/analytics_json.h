// JSON forms of the analytics records, as the UI and the reset file read them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "analytics/conversation.h"
#include "analytics/process_detector.h"
#include "analytics/reset_tracker.h"
#include "base/json.h"
#include "base/result.h"

namespace rezaza::analytics {

// Times as RFC 3339 in the local zone, with the fraction when it is not zero.
std::string FormatAnalyticsTime(const base::Time& t);

// Field names as keys.
void to_json(base::json::Value& j, const Process& p);
void to_json(base::json::Value& j, const ProcessStats& s);
// Snake-case keys.
void to_json(base::json::Value& j, const BackgroundShell& s);
void to_json(base::json::Value& j, const ShellStats& s);

// The reset file: the four keys in order, two-space indentation, no trailing newline.
base::Result<std::string> EncodeResetPoint(const ResetPoint& p);
// Missing keys stay zero; a wrong kind or broken JSON fails.
base::Result<ResetPoint> DecodeResetPoint(std::string_view text);

}  // namespace rezaza::analytics
