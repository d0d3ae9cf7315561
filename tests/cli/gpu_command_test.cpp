// The `gpu` commands of the built `rezaza` under a temporary HOME, against the control-plane
// stand-in and, for the commands that reach a pod, a real sshd (tests/fixtures); the
// terminal UI in tmux and `gpu shell` on a pseudo-terminal.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "cli_test_util.h"
#include "gpu/ssh_key.h"
#include "gpu_control_plane_standin.h"
#include "platform/pty/pty.h"
#include "sshd_pod.h"
#include "testing/status_matchers.h"
#include "testing/pty_reader.h"
#include "testing/temp_dir.h"
#include "testing/tmux_session.h"

namespace rezaza::cli {
namespace {

namespace fs = std::filesystem;
using cli_testing::Outcome;
using cli_testing::RunOptions;
using cli_testing::RunProgram;
using fixtures::GpuControlPlaneStandIn;
using ::testing::HasSubstr;
using rezaza::testing::PtyReader;
using ::testing::Not;

// The whole of standard output when a sandbox variable is missing. It is compared exactly, so a
// prompt or any other line would fail the test.
const std::string kNoSandbox =
    "✗ GPU sidecar requires a Skerrow sandbox environment\n"
    "ℹ Required environment variables:\n"
    "  REZAZA_CONTROL_PLANE_URL  - Control plane API URL\n"
    "  REZAZA_SANDBOX_ID         - Sandbox identifier\n"
    "  REZAZA_CONTROL_PLANE_TOKEN - Authentication token\n";

// The rows inside the first box of `out`, without the border and the padding, and its
// title; the box must be there.
struct Box {
  std::string title;
  std::vector<std::string> rows;
};
// Finds the first top left corner, takes the title from that border line, then reads lines for as
// long as they begin with a side border. With no corner the Box comes back empty, so the callers'
// title checks fail.
Box BoxOf(const std::string& out) {
  Box box;
  const std::size_t top = out.find("╭");
  if (top == std::string::npos) return box;
  const std::size_t top_end = out.find('\n', top);
  std::string border = out.substr(top, top_end - top);
  // Each piece takes several bytes in UTF-8, so whole strings are searched for and erased. What is
  // left of the border is the title with blanks around it.
  for (const std::string_view piece : {"╭", "╮", "─"}) {
    for (std::size_t at; (at = border.find(piece)) != std::string::npos;) border.erase(at, piece.size());
  }
  box.title =
      border.substr(border.find_first_not_of(' '), border.find_last_not_of(' ') - border.find_first_not_of(' ') + 1);
  // Stops at the bottom border, which starts with a corner and not with the side piece.
  for (std::size_t at = top_end + 1; out.compare(at, std::string_view("│").size(), "│") == 0;) {
    const std::size_t end = out.find('\n', at);
    std::string row = out.substr(at + std::string_view("│ ").size(), end - at - std::string_view("│ ").size());
    // The right border goes first, because the padding before it is trailing only once the border
    // is gone.
    row.erase(row.size() - std::string_view("│").size());
    // For a row of blanks find_last_not_of gives npos, and npos + 1 is 0, so the whole row is
    // erased and reads as an empty string.
    row.erase(row.find_last_not_of(' ') + 1);
    box.rows.push_back(row);
    at = end + 1;
  }
  return box;
}

class GpuCommandTest : public ::testing::Test {
 protected:
  // The member initialisers only form the paths; the folders must exist before a child is started
  // in work_.
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(pod_dir_);
    fs::create_directories(work_);
  }

  // This is the child's whole environment, so the HOME and settings of whoever runs the tests do
  // not reach it.
  std::vector<std::string> Env() {
    return {"HOME=" + home_.string(),
            "PATH=/usr/bin:/bin",
            "REZAZA_CONTROL_PLANE_URL=" + cp_.base_url(),
            "REZAZA_SANDBOX_ID=" + std::string(GpuControlPlaneStandIn::kSandbox),
            "REZAZA_CONTROL_PLANE_TOKEN=" + std::string(GpuControlPlaneStandIn::kToken),
            "REZAZA_GPU_POD_DIR=" + pod_dir_.string()};
  }
  Outcome Rezaza(std::vector<std::string> args, RunOptions options = {}) {
    // An empty dir would mean the test's own working folder, and "gpu pull" without a path writes
    // into the working folder.
    if (options.dir.empty()) options.dir = work_.string();
    return RunProgram(REZAZA_BIN, std::move(args), Env(), options);
  }
  // Keeps the requests of one method whose target begins with the given text, in their recorded
  // order; whatever follows that start does not matter to the count.
  std::vector<GpuControlPlaneStandIn::Recorded> Requests(const std::string& method, std::string_view target_start) {
    std::vector<GpuControlPlaneStandIn::Recorded> out;
    for (auto& r : cp_.Requests()) {
      if (r.method == method && r.target.starts_with(target_start)) out.push_back(std::move(r));
    }
    return out;
  }

  // Declared first because the three paths below are built from it: members are initialised in the
  // order of declaration and destroyed in reverse.
  rezaza::testing::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path pod_dir_ = dir_.path() / "pod";
  fs::path work_ = dir_.path() / "work";
  GpuControlPlaneStandIn cp_;
};

TEST_F(GpuCommandTest, EveryCommandNeedsTheSandboxEnvironment) {
  std::vector<std::string> env;
  for (const std::string& e : Env()) {
    // Takes out just one of the three required variables, so the error has to name that one while
    // the hint on standard output still lists them all.
    if (!e.starts_with("REZAZA_SANDBOX_ID=")) env.push_back(e);
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"gpu"},
           {"gpu", "--tier", "pro", "--template", "t"},
           {"gpu", "launch", "--tier", "pro", "--template", "t"},
           {"gpu", "launch"},
           {"gpu", "templates"},
           {"gpu", "status"},
           {"gpu", "shell"},
           {"gpu", "run", "--", "ls", "-la"},
           {"gpu", "push"},
           {"gpu", "pull", "/app"},
           {"gpu", "stop"},
           {"gpu", "resume"},
           {"gpu", "kill"},
       }) {
    // The "y" is there for a prompt that must not come: the environment has to be checked before
    // "gpu kill" asks.
    const Outcome o = RunProgram(REZAZA_BIN, args, env, {.input = "y\n"});
    const std::string what = fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(o.status, 1) << what;
    EXPECT_EQ(o.out, kNoSandbox) << what;  // no prompt either
    EXPECT_THAT(o.err, ::testing::EndsWith("\nError: GPU sidecar requires a Skerrow sandbox environment: "
                                           "REZAZA_SANDBOX_ID environment variable is not set\n"))
        << what;
  }
  EXPECT_TRUE(cp_.Requests().empty());
  // No .ssh folder means that launch stopped before it made a key.
  EXPECT_FALSE(fs::exists(home_ / ".ssh"));
}

TEST_F(GpuCommandTest, BadFlagValuesEndWithTheParsersError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The disk value is 2^64, one past the largest unsigned 64-bit number, so it is a range error,
  // while "abc" is a syntax error.
  for (const auto& [args, error] : {
           Case{{"gpu", "launch", "--tier", "pro", "--template", "t", "--volume", "abc"},
                "invalid argument \"abc\" for \"--volume\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
           Case{{"gpu", "--tier", "pro", "--template", "t", "--disk", "18446744073709551616"},
                "invalid argument \"18446744073709551616\" for \"--disk\" flag: strconv.ParseInt: parsing "
                "\"18446744073709551616\": value out of range"},
           Case{{"gpu", "run", "ls", "-la"}, "unknown shorthand flag: 'l' in -la"},
       }) {
    const Outcome o = Rezaza(args);
    EXPECT_EQ(o.status, 1) << error;
    EXPECT_EQ(o.out, "") << error;
    EXPECT_TRUE(o.err.starts_with("Error: " + error + "\nUsage:\n")) << o.err;
  }
  // Flags are parsed before anything is sent, so a bad value costs no request.
  EXPECT_TRUE(cp_.Requests().empty());
}

TEST_F(GpuCommandTest, TemplatesAreListedOrTheirPageIsNamed) {
  // Sets the answer for one method and path. The later calls for the same route in this test take
  // the place of this one.
  cp_.Override("GET", "/api/gpu/templates/", {.body = R"({"templates":[]})"});
  Outcome none = Rezaza({"gpu", "templates"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "⚠ No templates found. Create one at https://www.runpod.io/console/user/templates\n");
  EXPECT_EQ(none.err, "✓ Found 0 templates\n");

  cp_.Override("GET", "/api/gpu/templates/",
               {.body = R"({"templates":[{"id":"tpl-1","name":"PyTorch 2.4","imageName":"runpod/pytorch:2.4"},
                                         {"id":"tpl-2","name":"A name longer than twenty-five","imageName":"img"}]})"});
  Outcome two = Rezaza({"gpu", "templates"});
  EXPECT_EQ(two.status, 0) << two.err;
  // A short name is padded to its column, while the 30-character name is written whole and pushes
  // its ID to the right.
  EXPECT_EQ(two.out,
            "  PyTorch 2.4                tpl-1  [runpod/pytorch:2.4]\n"
            "  A name longer than twenty-five  tpl-2  [img]\n"
            "\n"
            "ℹ Use a template ID with: rezaza gpu launch --tier <tier> --template <id>\n");
  EXPECT_EQ(two.err, "✓ Found 2 templates\n");

  // A control plane that answers garbage: its decoding error is the command's.
  cp_.Override("GET", "/api/gpu/templates/", {.body = "<html>gateway</html>"});
  Outcome garbage = Rezaza({"gpu", "templates"});
  EXPECT_EQ(garbage.status, 1);
  EXPECT_EQ(garbage.out, "");
  // Only the start is compared, since what follows is the decoder's own wording.
  EXPECT_TRUE(garbage.err.starts_with("✗ Failed to fetch templates\nError: failed to list GPU templates: "))
      << garbage.err;
  cp_.Override("GET", "/api/gpu/templates/", {.status = 503, .body = "upstream down"});
  Outcome refused = Rezaza({"gpu", "templates"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("\nError: failed to list GPU templates: API returned status 503: upstream down\n"));
}

TEST_F(GpuCommandTest, StatusBoxShowsThePartsTheSessionHas) {
  struct Case {
    std::string name;
    std::string sessions;  // the listing
    std::vector<std::string> rows;
  };
  // The rows shared by the cases that have no pod yet. "Pod ID:" stands alone because BoxOf cuts
  // the blanks after it.
  const std::vector<std::string> head = {"Pod ID:", "Tier:     pro", "GPU:      RTX 4090", "Status:   creating",
                                         "Template: PyTorch 2.4"};
  // Takes rows by value, so head itself is not changed by what is added.
  auto with = [](std::vector<std::string> rows, std::vector<std::string> more) {
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
  };
  const std::string base = R"("id":5,"tier":"pro","gpu_type":"RTX 4090","template_name":"PyTorch 2.4",)"
                           R"("created_at":"2025-03-01T10:00:00Z")";
  // A missing size, error, cost or SSH part leaves out its rows, while the pod's row stays even
  // when empty. In the live case 119 seconds show as "1 min", since only whole minutes count, and
  // 0.02281 is written with four decimals as $0.0228.
  for (const Case& c : {
           Case{"bare", "[{" + base + R"(,"status":"creating","pod_id":""}])", head},
           Case{"sizes", "[{" + base + R"(,"status":"creating","volume_gb":50,"container_disk_gb":20}])",
                with(head, {"Volume:   50 GB", "Disk:     20 GB"})},
           Case{"error",
                "[{" + base + R"(,"status":"error","error_message":"no capacity in US-TX-3"}])",
                {"Pod ID:", "Tier:     pro", "GPU:      RTX 4090", "Status:   error", "Template: PyTorch 2.4", "",
                 "Error:    no capacity in US-TX-3"}},
           Case{"live",
                "[{" + base + R"(,"status":"running","pod_id":"pod-9","volume_gb":50,"ssh_host":"203.0.113.5",)" +
                    R"("ssh_port":22022,"live":{"cost_per_hr":0.69,"uptime_seconds":119,"total_cost":0.02281}}])",
                {"Pod ID:   pod-9", "Tier:     pro", "GPU:      RTX 4090", "Status:   running", "Template: PyTorch 2.4",
                 "Volume:   50 GB", "", "Cost/hr:  $0.69", "Uptime:   1 min", "Total:    $0.0228", "",
                 "SSH:      root@203.0.113.5 -p 22022"}},
       }) {
    cp_.SetSessionsBody(R"({"sessions":)" + c.sessions + "}");
    const Outcome o = Rezaza({"gpu", "status"});
    EXPECT_EQ(o.status, 0) << c.name << o.err;
    EXPECT_EQ(o.err, "✓ GPU session active\n") << c.name;
    const Box box = BoxOf(o.out);
    EXPECT_EQ(box.title, "GPU Status") << c.name;
    EXPECT_EQ(box.rows, c.rows) << c.name << "\n" << o.out;
  }

  // An empty list makes "gpu status" fail: the exit status is 1 and nothing goes to standard
  // output.
  cp_.SetSessions({});
  const Outcome none = Rezaza({"gpu", "status"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("✗ No active GPU session\nError: no active GPU session found\n")) << none.err;
}

TEST_F(GpuCommandTest, LaunchSendsTheSidecarKeyAndShowsTheSession) {
  struct Case {
    std::vector<std::string> args;
    nlohmann::json sizes;  // the size keys the body must carry
    std::vector<std::string> size_rows;
  };
  // A size of 0 sends no key, just like a flag left out, so the first two cases expect the same
  // body. The second also shows that "gpu" alone launches once tier and template are given.
  for (const auto& [args, sizes, size_rows] : {
           Case{{"gpu", "launch", "--tier", "starter", "--template", "t"}, nlohmann::json::object(), {}},
           Case{{"gpu", "--tier", "starter", "--template", "t", "--volume", "0", "--disk", "0"},
                nlohmann::json::object(),
                {}},
           Case{{"gpu", "launch", "--template=t", "--tier=starter", "--volume", "30", "--disk", "15"},
                {{"volume_gb", 30}, {"container_disk_gb", 15}},
                {"Volume:   30 GB", "Disk:     15 GB"}},
       }) {
    cp_.ClearRequests();
    const Outcome o = Rezaza(args);
    const std::string what = fmt::format("{}", fmt::join(args, " "));
    ASSERT_EQ(o.status, 0) << what << o.err;
    RZ_ASSERT_OK_AND_ASSIGN(std::string pub, base::ReadFile((home_ / ".ssh/rezaza_gpu_ed25519.pub").string()));
    ASSERT_TRUE(pub.starts_with("ssh-ed25519 ") && pub.ends_with(" rezaza-gpu-sidecar\n")) << pub;
    const auto launches = Requests("POST", "/api/gpu/launch/");
    ASSERT_EQ(launches.size(), 1u) << what;
    nlohmann::json body = nlohmann::json::parse(launches[0].body);
    // The file ends with a line break that the request does not carry, hence one character less.
    EXPECT_EQ(body["ssh_public_key"], pub.substr(0, pub.size() - 1)) << what;
    EXPECT_EQ(body["tier"], "starter");
    EXPECT_EQ(body["template_id"], "t");
    EXPECT_FALSE(body.contains("network_volume_id"));
    for (const char* key : {"volume_gb", "container_disk_gb"}) {
      // Compares presence both ways, so a size key sent without need fails just as a missing one
      // does.
      EXPECT_EQ(body.contains(key), sizes.contains(key)) << what << " " << key;
      if (sizes.contains(key)) {
        EXPECT_EQ(body[key], sizes[key]) << what;
      }
    }
    EXPECT_EQ(o.err, "✓ SSH key ready\n✓ GPU pod launched!\n") << what;
    const Box box = BoxOf(o.out);
    EXPECT_EQ(box.title, "GPU Session");
    // The launch answer has no pod ID or GPU type yet, so those two labels stand alone.
    std::vector<std::string> rows = {"Pod ID:", "Tier:     starter", "GPU:", "Status:   creating"};
    rows.insert(rows.end(), size_rows.begin(), size_rows.end());
    EXPECT_EQ(box.rows, rows) << what;
    // Starts at the bottom corner of the box, so the steps must follow it directly and be the last
    // thing printed.
    EXPECT_TRUE(
        o.out.ends_with("╯\nℹ Next steps:\n"
                        "  rezaza gpu status   - check progress\n"
                        "  rezaza gpu shell    - connect via SSH\n"
                        "  rezaza gpu push     - sync files to GPU\n"
                        "  rezaza gpu kill     - terminate when done\n"))
        << o.out;
  }
}

TEST_F(GpuCommandTest, LaunchFailuresNameTheirStep) {
  cp_.Override("POST", "/api/gpu/launch/", {.status = 409, .body = R"({"error":"all tiers sold out"})"});
  // The key step has already succeeded when the launch is refused, so its line comes first, and
  // the control plane's answer ends up in the error.
  const Outcome refused = Rezaza({"gpu", "launch", "--tier", "beast", "--template", "t"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(
      refused.err.starts_with("✓ SSH key ready\n✗ Failed to launch GPU pod\nError: launch failed: failed to "
                              "launch GPU session: API returned status 409: {\"error\":\"all tiers sold out\"}\n"))
      << refused.err;

  // A folder where the key belongs: no key, no launch.
  fs::remove_all(home_ / ".ssh");
  fs::create_directories(home_ / ".ssh/rezaza_gpu_ed25519");
  // Forgets the refused launch above, so that the empty list at the end speaks for the second run
  // alone.
  cp_.ClearRequests();
  const Outcome no_key = Rezaza({"gpu", "launch", "--tier", "beast", "--template", "t"});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_TRUE(no_key.err.starts_with("✗ Failed to generate SSH key\nError: SSH key error: ")) << no_key.err;
  EXPECT_TRUE(Requests("POST", "/api/gpu/launch/").empty());
}

TEST_F(GpuCommandTest, WithoutATerminalTheTerminalUIRefusesCleanly) {
  // RunProgram gives the child pipes and /dev/null, never a terminal. Each of these command lines
  // lacks the tier, the template or both, which is what sends the program to its UI.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"gpu"}, {"gpu", "--tier", "pro"}, {"gpu", "launch", "--template", "t", "--volume", "40"}}) {
    const Outcome o = Rezaza(args);
    const std::string what = fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(o.status, 1) << what;
    EXPECT_EQ(o.out, "") << what;  // no screen drawn
    EXPECT_THAT(o.err, ::testing::EndsWith("\nError: the GPU terminal UI needs a terminal\n")) << what;
  }
  EXPECT_TRUE(Requests("POST", "/api/gpu/launch/").empty());
}

TEST_F(GpuCommandTest, StopResumeAndTheirFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string sessions;
    int status;
    std::string out, err;
  };
  const std::string running = GpuControlPlaneStandIn::Session(4, "running", "pod-4");
  const std::string stopped = GpuControlPlaneStandIn::Session(6, "stopped", "pod-6");
  // "stop" wants an active session and "resume" a stopped one; both are run against each state,
  // and the other commands against a stopped session that they must refuse.
  for (const Case& c : {
           Case{{"gpu", "stop"},
                running,
                0,
                "ℹ Resume later with: rezaza gpu resume\n",
                "✓ GPU pod stopped (volume preserved)\n"},
           Case{{"gpu", "resume"}, stopped, 0, "ℹ Check status with: rezaza gpu status\n", "✓ GPU pod resumed!\n"},
           Case{{"gpu", "stop"}, stopped, 1, "", "✗ Failed to stop GPU pod\nError: no active GPU session to stop\n"},
           Case{{"gpu", "resume"},
                running,
                1,
                "",
                "✗ Failed to resume GPU pod\nError: no stopped GPU session to resume\n"},
           Case{{"gpu", "kill", "-y"},
                stopped,
                1,
                "",
                "✗ Failed to terminate GPU pod\nError: no active GPU session to terminate\n"},
           Case{{"gpu", "push"}, stopped, 1, "", "✗ Push failed\nError: no active GPU session found\n"},
           Case{{"gpu", "pull"}, stopped, 1, "", "✗ Pull failed\nError: no active GPU session found\n"},
       }) {
    cp_.SetSessions({c.sessions});
    cp_.ClearRequests();
    const Outcome o = Rezaza(c.args);
    const std::string what = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(o.status, c.status) << what;
    EXPECT_EQ(o.out, c.out) << what;
    // Only the start is compared, because a failure may print more after its error; standard
    // output above is compared whole.
    EXPECT_TRUE(o.err.starts_with(c.err)) << what << "\n" << o.err;
  }
  cp_.SetSessions({running});
  cp_.ClearRequests();
  ASSERT_EQ(Rezaza({"gpu", "stop"}).status, 0);
  // The 4 in the path is the ID given to the running session above, so the request names the
  // session and not its pod.
  EXPECT_EQ(Requests("POST", "/api/gpu/sessions/4/stop/").size(), 1u);
}

TEST_F(GpuCommandTest, KillAsksUnlessTold) {
  struct Case {
    std::vector<std::string> args;
    // Without a value the child reads /dev/null and meets the end of input at once.
    std::optional<std::string> input;
    bool terminates;
    bool asks;
  };
  const std::string prompt =
      "⚠ This will permanently terminate the GPU pod and delete all data on it.\nAre you sure? (y/N): ";
  // Consent is "y" or "yes", in capitals or not, with blanks around it; the other answers here,
  // the empty line included, cancel. After "yes" and 1000 blanks the rest of the line is still
  // looked at, so the "x" is noticed. With 100000 blanks the line's end lies beyond what is read,
  // and the answer counts as no.
  for (const Case& c : {
           Case{{"gpu", "kill"}, "  YES  \n", true, true},
           Case{{"gpu", "kill"}, "y", true, true},  // input ends without a line break
           Case{{"gpu", "kill"}, "\n", false, true},
           Case{{"gpu", "kill"}, std::nullopt, false, true},  // input closed
           Case{{"gpu", "kill"}, "yes please\n", false, true},
           Case{{"gpu", "kill"}, "no\ny\n", false, true},  // one line only
           // Past what is kept only blanks may follow; past what is read nothing is known.
           Case{{"gpu", "kill"}, "yes" + std::string(1000, ' ') + "\n", true, true},
           Case{{"gpu", "kill"}, "yes" + std::string(1000, ' ') + "x\n", false, true},
           Case{{"gpu", "kill"}, "yes" + std::string(100000, ' ') + "\n", false, true},
           Case{{"gpu", "kill", "-y"}, std::nullopt, true, false},
           Case{{"-y", "gpu", "kill"}, std::nullopt, true, false},
       }) {
    // Set again in each round, because the round before may have terminated the session.
    cp_.SetSessions({GpuControlPlaneStandIn::Session(9, "running", "pod-9")});
    cp_.ClearRequests();
    const Outcome o = Rezaza(c.args, {.input = c.input});
    const std::string what = fmt::format("{} <{}>", fmt::join(c.args, " "), c.input.value_or("closed").substr(0, 20));
    // Declining is not a failure: the exit status is 0 either way, and the DELETE count below
    // shows whether the pod was really ended.
    EXPECT_EQ(o.status, 0) << what << o.err;
    EXPECT_EQ(o.out, (c.asks ? prompt : "") + (c.terminates ? "" : "ℹ Cancelled.\n")) << what;
    EXPECT_EQ(o.err, c.terminates ? "✓ GPU pod terminated\n" : "") << what;
    EXPECT_EQ(Requests("DELETE", "/api/gpu/sessions/9/terminate/").size(), c.terminates ? 1u : 0u) << what;
  }
}

TEST_F(GpuCommandTest, TheTerminalUIRunsInATerminal) {
  for (const std::string& args : {std::string("gpu"), std::string("gpu --tier pro")}) {
    // The echo puts the exit status on the screen, and the sleep keeps the pane alive after the
    // program ends so that it can still be read.
    RZ_ASSERT_OK_AND_ASSIGN(
        auto tmux, rezaza::testing::TmuxSession::Start({.width = 100,
                                                        .height = 32,
                                                        .command = "cd '" + work_.string() + "' && '" + REZAZA_BIN +
                                                                   "' " + args + "; echo \"exit=$?\"; exec sleep 600",
                                                        .env = Env()}));
    RZ_ASSERT_OK_AND_ASSIGN(std::string screen, tmux->WaitForText("No active GPU pods"));
    EXPECT_THAT(screen, HasSubstr("Skerrow gpu")) << args;
    RZ_ASSERT_OK(tmux->SendKeys({"q"}));
    RZ_ASSERT_OK_AND_ASSIGN(screen, tmux->WaitForText("exit=0"));
    EXPECT_THAT(screen, Not(HasSubstr("No active GPU pods"))) << args;  // the alternate screen is gone
  }
  // Opening and leaving the UI launches nothing, even with a tier already given.
  EXPECT_TRUE(Requests("POST", "/api/gpu/launch/").empty());
}

// The commands that reach a pod: a running session on a real sshd that knows the
// sidecar's key, made in the temporary HOME as the command would make it.
class GpuPodCommandTest : public GpuCommandTest {
 protected:
  // The order matters: the base class makes the HOME folder, the key is written there, sshd is
  // told to accept it, and only then is a session listed that points at its port.
  void SetUp() override {
    GpuCommandTest::SetUp();
    auto pod = fixtures::SshdPod::Start({});
    ASSERT_TRUE(pod.ok()) << pod.error().message();
    pod_ = std::move(*pod);
    // Uses the path where the program looks for its key, so the program finds this one instead of
    // making another that the pod does not know.
    RZ_ASSERT_OK_AND_ASSIGN(std::string line, gpu::EnsureSSHKey((home_ / ".ssh/rezaza_gpu_ed25519").string()));
    RZ_ASSERT_OK(pod_->Authorize(line));
    cp_.SetSessions({GpuControlPlaneStandIn::Session(1, "running", "pod-1", "127.0.0.1", pod_->port())});
  }
  std::unique_ptr<fixtures::SshdPod> pod_;
};

TEST_F(GpuPodCommandTest, RunJoinsItsWordsAndReportsTheExit) {
  // The pod is an sshd on this machine, so a file put into pod_dir_ is visible to the remote
  // command.
  std::ofstream(pod_dir_ / "marker-on-pod.txt") << "x";
  // The "--" ends flag parsing; without it "-la" would be refused as unknown flags.
  const Outcome ls = Rezaza({"gpu", "run", "--", "ls", "-la", pod_dir_.string()});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(ls.out.starts_with("ℹ Running on GPU: ls -la " + pod_dir_.string() + "\n")) << ls.out;
  EXPECT_THAT(ls.out, HasSubstr("marker-on-pod.txt"));

  // The words are joined with blanks and the pod's shell reads the result, so the semicolon splits
  // it into two commands. The remote status 3 appears in the error text, while the program itself
  // exits with 1.
  const Outcome failing = Rezaza({"gpu", "run", "echo", "before;", "exit", "3"});
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.out, "ℹ Running on GPU: echo before; exit 3\nbefore\n");
  EXPECT_THAT(failing.err, ::testing::EndsWith("\nError: exit status 3\n"));
}

TEST_F(GpuPodCommandTest, PushAndPullTakeThePathFlagFirst) {
  const fs::path a = dir_.path() / "A", b = dir_.path() / "B";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(a / "from-a.txt") << "a";
  std::ofstream(b / "from-b.txt") << "b";
  // The flag names A and the argument names B; only the files of A may arrive.
  const Outcome push = Rezaza({"gpu", "push", "--path", a.string(), b.string()});
  EXPECT_EQ(push.status, 0) << push.out << push.err;
  EXPECT_THAT(push.err, ::testing::EndsWith("✓ Files synced to GPU\n"));
  EXPECT_TRUE(fs::exists(pod_dir_ / "from-a.txt"));
  EXPECT_FALSE(fs::exists(pod_dir_ / "from-b.txt"));

  // With neither, the pod folder comes into the working folder.
  std::ofstream(pod_dir_ / "result.bin") << "weights";
  const Outcome pull = Rezaza({"gpu", "pull"});
  EXPECT_EQ(pull.status, 0) << pull.out << pull.err;
  EXPECT_THAT(pull.err, ::testing::EndsWith("✓ Files synced from GPU\n"));
  RZ_ASSERT_OK_AND_ASSIGN(std::string pulled, base::ReadFile((work_ / "result.bin").string()));
  EXPECT_EQ(pulled, "weights");
  // This file was pushed from A above, so the pull brings the rest of the pod folder too and not
  // just the new file.
  EXPECT_TRUE(fs::exists(work_ / "from-a.txt"));
}

TEST_F(GpuPodCommandTest, ShellOnATerminalAnswersAndGivesTheTerminalBack) {
  // The shell around the command compares the terminal's settings before and after.
  const std::string script =
      "before=$(stty -g); \"$0\" gpu shell; st=$?; after=$(stty -g); "
      "[ \"$before\" = \"$after\" ] && m=restored || m=changed; echo \"END $st $m\"";
  // With "sh -c" the first argument after the script becomes $0, so the script can start
  // REZAZA_BIN without having its path written into the text. It saves $? before stty runs, as
  // stty would overwrite it.
  RZ_ASSERT_OK_AND_ASSIGN(auto pty,
                          platform::pty::Pty::Start({.path = "/bin/sh",
                                                     .args = {"-c", script, REZAZA_BIN},
                                                     .env = Env(),
                                                     .dir = work_.string(),
                                                     .size = platform::pty::WinSize{.rows = 30, .cols = 100}}));
  PtyReader out(*pty);
  // WaitFor hands back a position that is passed to the next call, so a later wait does not match
  // text that was already seen. The terminal turns a line feed into "\r\n", hence the ending.
  std::size_t at = out.WaitFor("Connecting to GPU pod via SSH...\r\n");
  ASSERT_NE(at, std::string::npos) << out.Text();
  at = out.WaitFor("# ", at);  // the pod's prompt
  ASSERT_NE(at, std::string::npos) << out.Text();
  // A carriage return is what the Enter key sends. The echoed command holds "$TERM" and not its
  // value, so the match below has to come from the pod's shell.
  RZ_ASSERT_OK(pty->Write("echo $TERM\r"));
  at = out.WaitFor("\rxterm-256color\r\n", at);
  ASSERT_NE(at, std::string::npos) << out.Text();
  RZ_ASSERT_OK(pty->Write("exit\r"));
  // The 0 is the exit status of "gpu shell", and "restored" means that both stty snapshots were
  // equal.
  EXPECT_NE(out.WaitFor("END 0 restored\r\n", at), std::string::npos) << out.Text();
}

}  // namespace
}  // namespace rezaza::cli
