#include "sitegenerator/plan.h"

#include "base/json_codec.h"

namespace rezaza::sitegenerator {

void to_json(base::json::Value& j, const PlanStep& s) {
  j = base::json::Value::object();
  base::json::Put(j, "step_number", s.StepNumber);
  base::json::Put(j, "specialist_type", s.SpecialistType);
  base::json::Put(j, "input", s.Input);
  base::json::Put(j, "required_context", s.RequiredContext);
  base::json::Put(j, "deliverable_format", s.DeliverableFormat);
  base::json::Put(j, "time_estimate", s.TimeEstimate);
  base::json::Put(j, "description", s.Description);
}

void to_json(base::json::Value& j, const ExecutionPlan& p) {
  j = base::json::Value::object();
  base::json::Put(j, "project_id", p.ProjectID);
  base::json::Put(j, "steps", p.Steps);
  base::json::Put(j, "reasoning", p.Reasoning);
  base::json::Put(j, "created_at", p.CreatedAt);
  base::json::PutOmitEmpty(j, "initial_handover_token", p.InitialHandoverToken);
}

void DecodeJson(base::json::ObjectDecoder& d, PlanStep& s) {
  d.Field("step_number", s.StepNumber)
      .Field("specialist_type", s.SpecialistType)
      .Field("input", s.Input)
      .Field("required_context", s.RequiredContext)
      .Field("deliverable_format", s.DeliverableFormat)
      .Field("time_estimate", s.TimeEstimate)
      .Field("description", s.Description);
}

void DecodeJson(base::json::ObjectDecoder& d, ExecutionPlan& p) {
  d.Field("project_id", p.ProjectID)
      .Field("steps", p.Steps)
      .Field("reasoning", p.Reasoning)
      .Field("created_at", p.CreatedAt)
      .Field("initial_handover_token", p.InitialHandoverToken);
}

}  // namespace rezaza::sitegenerator
