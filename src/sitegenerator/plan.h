// The execution plan of a site generation: the specialist steps the orchestrator chose, in
// order, stored as JSON text in the site project. Stored step numbers: the orchestrator is
// step 1, plan step n is stored as step n + 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time_value.h"

namespace rezaza::base::json {
class ObjectDecoder;
}  // namespace rezaza::base::json

namespace rezaza::sitegenerator {

struct PlanStep {
  static constexpr std::string_view kJsonTypeName = "sitegenerator.PlanStep";

  std::int64_t StepNumber = 0;     // "step_number": 1-based position in the plan
  std::string SpecialistType;      // "specialist_type": "designer" or "implementer"
  std::string Input;               // "input"
  std::string RequiredContext;     // "required_context"
  std::string DeliverableFormat;   // "deliverable_format"
  std::int64_t TimeEstimate = 0;   // "time_estimate": seconds
  std::string Description;         // "description"

  bool operator==(const PlanStep&) const = default;
};

struct ExecutionPlan {
  static constexpr std::string_view kJsonTypeName = "sitegenerator.ExecutionPlan";

  std::string ProjectID;             // "project_id"
  std::vector<PlanStep> Steps;       // "steps"
  std::string Reasoning;             // "reasoning"
  base::Time CreatedAt;              // "created_at": RFC 3339
  std::string InitialHandoverToken;  // "initial_handover_token", omitempty

  bool operator==(const ExecutionPlan&) const = default;
};

// JSON forms (plan_json.cpp).
void to_json(base::json::Value& j, const PlanStep& step);
void to_json(base::json::Value& j, const ExecutionPlan& plan);
void DecodeJson(base::json::ObjectDecoder& d, PlanStep& step);
void DecodeJson(base::json::ObjectDecoder& d, ExecutionPlan& plan);

}  // namespace rezaza::sitegenerator
