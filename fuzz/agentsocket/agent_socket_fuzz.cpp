// Fuzz target of the agent socket's inbound side: frames (one per input line) go through the
// read loop of a connection signed in with the API key, the envelope checks, the payload
// decoding and the router, over a stand-in engine with one live session and a replay buffer.
// Properties: every frame written back is one JSON object whose type and keys are in the
// protocol table; the connection leaves nothing behind (no admitted connection, no session
// attached to it, no debug-log stream).
//
// In the unit tests RouteAgentFramesForFuzzing runs over the corpus and seeded mutations;
// built with REZAZA_LIBFUZZER_ENTRY it is a libFuzzer target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/agentsocket/agent_socket_support.h"
#include "base/json.h"
#include "logging/plain_log.h"
#include "logging/writer.h"
#include "agentsocket/agent_handler.h"
#include "agentsocket/message_types.h"

namespace rezaza::server::agents {

namespace {

constexpr std::string_view kFuzzKey = "fuzz-key";
constexpr std::string_view kFuzzSession = "3f2a9c4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr std::size_t kMaxFrames = 64;

class Discard final : public logging::Writer {
 public:
  base::Status Write(std::string_view) override { return base::Status(); }
};

[[noreturn]] void broken(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "agent socket fuzz: %.*s\ninput: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

struct World {
  testing::FakeEngine engine;
  AgentHandler handler{Config{.MaxConcurrentSessions = 4}, engine};
  World() {
    logging::SetPlainOutput(std::make_shared<Discard>());
    engine.Add(std::string(kFuzzSession));
    handler.SetAPIKey(std::string(kFuzzKey));
    handler.SetHandler("subscribe_session", [this](const AgentConnPtr& conn, const nlohmann::ordered_json& m,
                                                   const RegisterFn& reg) {
      auto it = m.find("session_id");
      reg(it != m.end() && it->is_string() ? it->get<std::string>() : std::string());
      return handler.safeWriteJSON(*conn, {{"type", "session_subscribed"}});
    });
  }
};

void checkFrame(const std::string& frame, std::string_view input) {
  auto parsed = base::json::Parse(frame);
  if (!parsed || !parsed->is_object()) broken("a written frame is no JSON object: " + frame, input);
  auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string()) broken("a written frame has no type: " + frame, input);
  const OutboundType* out = FindOutbound(type->get<std::string>());
  if (out == nullptr) broken("a written frame has an unknown type: " + frame, input);
  for (const auto& [key, value] : parsed->items()) {
    if (key == "type") continue;
    bool known = false;
    for (std::string_view k : out->keys) known = known || k == key;
    if (!known) broken("a written frame has a key outside the table: " + frame, input);
  }
}

}  // namespace

int RouteAgentFramesForFuzzing(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();  // one for the process: the fuzzer runs inputs on one thread
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> frames{std::string(R"({"type":"auth","token":")") + std::string(kFuzzKey) + "\"}"};
  for (std::size_t start = 0; start <= input.size() && frames.size() <= kMaxFrames;) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    frames.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  world->handler.bufferRawMessage(std::string(kFuzzSession), {{"type", "loop_started"}, {"iteration", 1}});

  auto conn = std::make_shared<testing::RecordingConn>();
  std::size_t next = 0;
  AgentHandler::LoopHooks hooks;
  hooks.read = [&]() -> base::Result<std::string> {
    if (next == frames.size()) return base::Error("end of input");
    return frames[next++];
  };
  world->handler.RunConnection(conn, hooks);

  for (const std::string& frame : conn->frames()) checkFrame(frame, input);
  if (world->handler.ActiveConnections() != 0) broken("a connection stayed admitted", input);
  if (!world->handler.SessionConnections(std::string(kFuzzSession)).empty()) broken("a session stayed attached", input);
  if (world->handler.debug_logs().Subscribed(*conn)) broken("a debug-log stream outlived its connection", input);
  return 0;
}

}  // namespace rezaza::server::agents

#ifdef REZAZA_LIBFUZZER_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return rezaza::server::agents::RouteAgentFramesForFuzzing(data, size);
}
#endif
