/*
 * Checks how a Manager talks to the GPU control plane: the variables it is built from, the
 * requests it sends, how it decodes answers and which session an operation picks. Tests on the
 * fixture set the sessions or override an answer on a GpuControlPlaneStandIn, call the Manager,
 * and then look at its result or at the requests the server recorded. Answers and recorded
 * requests last through the whole test, so tests that look at several calls clear the record in
 * between. Failures are compared as text, which also fixes which of them carry the operation's own
 * words in front.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/manager.h"
#include "gpu_control_plane_standin.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"

namespace rezaza::gpu {
namespace {

using fixtures::GpuControlPlaneStandIn;
using ::testing::HasSubstr;
using rezaza::testing::ScopedEnv;
using rezaza::testing::TempHome;

// A Manager made from the environment, pointed at the stand-in.
class ControlPlaneTest : public ::testing::Test {
 protected:
  // The variables are set only until this returns, so the Manager must have taken what it needs by
  // then. The function returns a value, which rules out ASSERT; a failure is recorded and gives
  // null, and the tests that call it directly check for that.
  std::unique_ptr<Manager> Make(std::string base_url) {
    ScopedEnv url("REZAZA_CONTROL_PLANE_URL", base_url);
    ScopedEnv sandbox("REZAZA_SANDBOX_ID", std::string(GpuControlPlaneStandIn::kSandbox));
    ScopedEnv token("REZAZA_CONTROL_PLANE_TOKEN", std::string(GpuControlPlaneStandIn::kToken));
    auto m = NewManagerFromEnv();
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  Manager& manager() {
    // Built on first use, so a test that makes its own Manager doesn't get this one as well, and
    // kept for the rest of the test.
    if (!manager_) manager_ = Make(cp_.base_url());
    return *manager_;
  }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : cp_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Members are destroyed in reverse order, so the Manager goes before the server it talks to and
  // the home it was made in.
  TempHome home_;
  GpuControlPlaneStandIn cp_;
  std::unique_ptr<Manager> manager_;
};

using S = GpuControlPlaneStandIn;

TEST(NewManagerFromEnvTest, NamesTheFirstMissingVariable) {
  struct Case {
    std::optional<std::string> url, sandbox, token;
    std::string want;
  };
  // The variables are checked in the order URL, sandbox, token, and an empty value counts as not
  // set. With all three absent the URL is named; with a URL and a sandbox but no token, the token.
  for (const Case& c : {
           Case{std::nullopt, std::nullopt, std::nullopt, "REZAZA_CONTROL_PLANE_URL environment variable is not set"},
           Case{"", "sb", "tok", "REZAZA_CONTROL_PLANE_URL environment variable is not set"},
           Case{"http://x", std::nullopt, std::nullopt, "REZAZA_SANDBOX_ID environment variable is not set"},
           Case{"http://x", "sb", std::nullopt, "REZAZA_CONTROL_PLANE_TOKEN environment variable is not set"},
           Case{"http://x", "sb", "", "REZAZA_CONTROL_PLANE_TOKEN environment variable is not set"},
       }) {
    ScopedEnv url("REZAZA_CONTROL_PLANE_URL", c.url);
    ScopedEnv sandbox("REZAZA_SANDBOX_ID", c.sandbox);
    ScopedEnv token("REZAZA_CONTROL_PLANE_TOKEN", c.token);
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, NewManagerFromEnv());
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(NewManagerFromEnvTest, KeyPathUnderHomeAndHomeRequired) {
  ScopedEnv url("REZAZA_CONTROL_PLANE_URL", "http://x");
  ScopedEnv sandbox("REZAZA_SANDBOX_ID", "sb");
  ScopedEnv token("REZAZA_CONTROL_PLANE_TOKEN", "tok");
  {
    // Lives only for this block. The known-hosts path is derived from the key's path and lands
    // beside it in .ssh.
    TempHome home;
    RZ_ASSERT_OK_AND_ASSIGN(auto m, NewManagerFromEnv());
    EXPECT_EQ(m->SSHKeyPath(), home.path().string() + "/.ssh/rezaza_gpu_ed25519");
    EXPECT_EQ(KnownHostsPathFor(m->SSHKeyPath()), home.path().string() + "/.ssh/rezaza_gpu_known_hosts");
  }
  ScopedEnv no_home("HOME", std::nullopt);
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, NewManagerFromEnv());
  EXPECT_EQ(err.message(), "failed to determine home directory: $HOME is not defined");
}

TEST_F(ControlPlaneTest, TrailingSlashesOfTheBaseLeaveOneSlashAndEveryRequestCarriesTheToken) {
  // Joined as it stands, this would give "////api"; the target below starts with one slash.
  auto m = Make(cp_.base_url() + "///");
  ASSERT_TRUE(m);
  RZ_ASSERT_OK(m->ListSessions());
  auto reqs = cp_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/gpu/sessions/?sandbox_id=sb-7");
  EXPECT_EQ(reqs[0].authorization, "SandboxToken cp-token-1");
  EXPECT_FALSE(reqs[0].has_content_type);
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(ControlPlaneTest, LaunchSendsCompactSortedBodies) {
  struct Case {
    std::string tier, template_id, key;
    std::int64_t volume, disk;
    std::string volume_id, want;
  };
  for (const Case& c : {
           Case{"pro", "tpl-1", "ssh-ed25519 AAAA rezaza-gpu-sidecar", 0, -5, "",
                R"({"sandbox_id":"sb-7","ssh_public_key":"ssh-ed25519 AAAA rezaza-gpu-sidecar","template_id":"tpl-1","tier":"pro"})"},
           Case{"beast", "t", "k", 100, 20, "vol-1",
                R"({"container_disk_gb":20,"network_volume_id":"vol-1","sandbox_id":"sb-7","ssh_public_key":"k","template_id":"t","tier":"beast","volume_gb":100})"},
           Case{"", "", "", -1, 0, "", R"({"sandbox_id":"sb-7","ssh_public_key":"","template_id":"","tier":""})"},
           Case{"starter", "a<b&c>", "k", 1, 0, "",
                R"({"sandbox_id":"sb-7","ssh_public_key":"k","template_id":"a\u003cb\u0026c\u003e","tier":"starter","volume_gb":1})"},
       }) {
    cp_.ClearRequests();
    RZ_ASSERT_OK_AND_ASSIGN(GPUSession s,
                            manager().Launch(c.tier, c.template_id, c.key, c.volume, c.disk, c.volume_id));
    EXPECT_EQ(s.Status, "creating");
    EXPECT_EQ(s.Tier, c.tier);
    // A volume that was not sent is absent from the record too: 100 comes back as 100, -1 as no
    // value.
    EXPECT_EQ(s.VolumeGB, c.volume > 0 ? std::optional<std::int64_t>(c.volume) : std::nullopt);
    auto reqs = cp_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /api/gpu/launch/");
    EXPECT_EQ(reqs[0].content_type, "application/json");
    EXPECT_EQ(reqs[0].body, c.want) << c.tier;
  }
}

TEST_F(ControlPlaneTest, OperationsUseTheirMethodsPathsAndBodies) {
  // One session of each kind makes the chosen one visible in the path: Stop and Kill go to 8, the
  // running one, and Resume to 7.
  cp_.SetSessions({S::Session(7, "stopped"), S::Session(8, "running", "pod-8")});
  struct Case {
    std::function<base::Status()> call;
    std::string want_target, want_body;
    bool has_body;
  };
  Manager& m = manager();
  // Drops the value of a result and keeps its error, so that calls with different return types fit
  // the one function type of the table.
  auto ok = [](auto r) -> base::Status {
    if (!r) return r.error();
    return base::OkStatus();
  };
  // In a volume id, characters that would change how the path is read are escaped: space is %20,
  // "/" %2F, "?" %3F, "#" %23 and "%" itself %25. Others, such as ":", "@", "+" and "&", stay as
  // they are.
  for (const Case& c : {
           Case{[&] { return ok(m.ListTemplates()); }, "GET /api/gpu/templates/", "", false},
           Case{[&] { return ok(m.ListDataCenters()); }, "GET /api/gpu/data-centers/", "", false},
           Case{[&] { return ok(m.ListNetworkVolumes()); }, "GET /api/gpu/network-volumes/?sandbox_id=sb-7", "", false},
           Case{[&] { return ok(m.CreateNetworkVolume("data", 0, "US-TX-3")); }, "POST /api/gpu/network-volumes/",
                R"({"data_center_id":"US-TX-3","name":"data","sandbox_id":"sb-7","size_gb":0})", true},
           Case{[&] { return m.DeleteNetworkVolume("vol 1/x?y#z%"); },
                "DELETE /api/gpu/network-volumes/vol%201%2Fx%3Fy%23z%25/", "", false},
           Case{[&] { return m.DeleteNetworkVolume("a:b@c+d=e$f&g~h"); },
                "DELETE /api/gpu/network-volumes/a:b@c+d=e$f&g~h/", "", false},
           Case{[&] { return m.ResizePod(8, 0, -1); }, "POST /api/gpu/sessions/8/resize/", "{}", true},
           Case{[&] { return m.ResizePod(8, 200, 50); }, "POST /api/gpu/sessions/8/resize/",
                R"({"container_disk_gb":50,"volume_gb":200})", true},
           Case{[&] { return m.Stop(); }, "POST /api/gpu/sessions/8/stop/", "", false},
           Case{[&] { return m.Resume(); }, "POST /api/gpu/sessions/7/resume/", "", false},
           Case{[&] { return m.Kill(); }, "DELETE /api/gpu/sessions/8/terminate/", "", false},
       }) {
    cp_.ClearRequests();
    RZ_EXPECT_OK(c.call());
    auto reqs = cp_.Requests();
    ASSERT_FALSE(reqs.empty()) << c.want_target;
    // Stop, Resume and Kill ask for the list of sessions first, so the request under test is the
    // last one, not the only one.
    const auto& last = reqs.back();
    EXPECT_EQ(last.method + " " + last.target, c.want_target);
    // ResizePod leaves out sizes of 0 or less and may send just "{}", while CreateNetworkVolume
    // sends its size_gb even when it is 0.
    EXPECT_EQ(last.body, c.want_body) << c.want_target;
    EXPECT_EQ(last.has_content_type, c.has_body) << c.want_target;
    EXPECT_EQ(last.authorization, "SandboxToken cp-token-1");
  }
}

TEST_F(ControlPlaneTest, ListsDecodeTheirWrappers) {
  RZ_ASSERT_OK_AND_ASSIGN(auto templates, manager().ListTemplates());
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(templates[0].ImageName, "runpod/pytorch:2.4");
  RZ_ASSERT_OK_AND_ASSIGN(auto centers, manager().ListDataCenters());
  ASSERT_EQ(centers.size(), 2u);
  EXPECT_EQ(centers[1].ID, "EU-RO-1");
  RZ_ASSERT_OK_AND_ASSIGN(auto volumes, manager().ListNetworkVolumes());
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].SizeGB, 50);
  EXPECT_EQ(volumes[0].MountedPodID, "");
  RZ_ASSERT_OK_AND_ASSIGN(auto created, manager().CreateNetworkVolume("scratch", 10, "US-TX-3"));
  EXPECT_EQ(created.ID, "vol-new");
  EXPECT_EQ(created.SizeGB, 10);
  // An answer without the expected key is read as an empty list, not as an error.
  for (std::string target : {"/api/gpu/templates/", "/api/gpu/data-centers/"}) {
    cp_.Override("GET", target, {.body = R"({"unrelated":[1]})"});
  }
  RZ_ASSERT_OK_AND_ASSIGN(templates, manager().ListTemplates());
  EXPECT_TRUE(templates.empty());
  RZ_ASSERT_OK_AND_ASSIGN(centers, manager().ListDataCenters());
  EXPECT_TRUE(centers.empty());
}

TEST_F(ControlPlaneTest, SessionRecordsFollowTheDecodingRules) {
  cp_.SetSessionsBody(R"({"sessions":[
    {"id":9223372036854775807,"pod_id":"p","template_name":"t","tier":"beast","gpu_type":"H100",
     "volume_gb":null,"container_disk_gb":40,"status":"running","ssh_host":"h","ssh_port":2222,
     "error_message":"","started_at":"2025-03-01T10:00:00Z","stopped_at":null,
     "created_at":"2025-03-01T09:59:00.5Z","live":{"cost_per_hr":2.49,"uptime_seconds":61,"total_cost":0.04},
     "surprise":{"nested":true}},
    {"status":"stopped"}]})");
  RZ_ASSERT_OK_AND_ASSIGN(auto sessions, manager().ListSessions());
  ASSERT_EQ(sessions.size(), 2u);
  const GPUSession& s = sessions[0];
  // The largest signed 64-bit value must come through unchanged; a detour through a double would
  // round it up to 2^63.
  EXPECT_EQ(s.ID, INT64_MAX);
  EXPECT_EQ(s.GPUType, "H100");
  EXPECT_FALSE(s.VolumeGB.has_value());
  EXPECT_EQ(s.ContainerDiskGB, 40);
  EXPECT_EQ(s.SSHPort, 2222);
  ASSERT_TRUE(s.StartedAt.has_value());
  EXPECT_FALSE(s.StoppedAt.has_value());
  ASSERT_TRUE(s.Live.has_value());
  EXPECT_DOUBLE_EQ(s.Live->CostPerHr, 2.49);
  EXPECT_EQ(s.Live->UptimeSeconds, 61);
  const GPUSession& bare = sessions[1];
  EXPECT_EQ(bare.ID, 0);
  EXPECT_EQ(bare.PodID, "");
  EXPECT_FALSE(bare.Live.has_value());
  EXPECT_FALSE(bare.StartedAt.has_value());

  for (std::string body : {R"({})", R"({"sessions":null})"}) {
    cp_.SetSessionsBody(body);
    RZ_ASSERT_OK_AND_ASSIGN(sessions, manager().ListSessions());
    EXPECT_TRUE(sessions.empty()) << body;
  }
}

TEST_F(ControlPlaneTest, BadAnswersFailWithTheOperationsText) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The parser's message follows the operation's. The number 18446744073709551616 is 2^64, too
  // large for a 64-bit integer, and 1.5 is no whole port; neither may be rounded or cut to fit.
  for (const Case& c : {
           Case{"<html>oops</html>", "failed to list GPU sessions: invalid character '<' looking for beginning of value"},
           Case{"", "failed to list GPU sessions: unexpected end of JSON input"},
           Case{R"({"sessions":[{"id":"7"}]})", "failed to list GPU sessions: json: cannot unmarshal string"},
           Case{R"({"sessions":[{"id":18446744073709551616}]})", "failed to list GPU sessions: json: cannot unmarshal number"},
           Case{R"({"sessions":[{"ssh_port":1.5}]})", "failed to list GPU sessions: json: cannot unmarshal number"},
           Case{R"({"sessions":{"id":1}})", "failed to list GPU sessions: json: cannot unmarshal object"},
           Case{R"({"sessions":[{"created_at":"yesterday"}]})", "failed to list GPU sessions: "},
       }) {
    cp_.SetSessionsBody(c.body);
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager().ListSessions());
    // Only the start is fixed, so the details after it, and for the bad time the whole cause, may
    // change freely.
    EXPECT_THAT(err.message(), ::testing::StartsWith(c.want)) << c.body;
  }
}

TEST_F(ControlPlaneTest, RefusalsAndTransportFailures) {
  // A refused launch: the operation's text around the status and the body.
  cp_.Override("POST", "/api/gpu/launch/", {.status = 400, .body = R"({"error":"tier unknown"})"});
  // The body of the refusal is passed on word for word, so the control plane's reason reaches the
  // caller.
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager().Launch("mega", "t", "k", 0, 0));
  EXPECT_EQ(err.message(), R"(failed to launch GPU session: API returned status 400: {"error":"tier unknown"})");
  // An empty 2xx body to a launch.
  cp_.Override("POST", "/api/gpu/launch/", {.status = 200, .body = ""});
  // The new override takes the place of the 400. Success without a session record is still a
  // failure, as the launch would have no session to return.
  RZ_ASSERT_ERROR_AND_ASSIGN(err, manager().Launch("pro", "t", "k", 0, 0));
  EXPECT_EQ(err.message(), "failed to launch GPU session: unexpected end of JSON input");
  // 404 on stop comes back bare.
  cp_.SetSessions({S::Session(3, "running")});
  cp_.Override("POST", "/api/gpu/sessions/3/stop/", {.status = 404, .body = R"({"detail":"Not found."})"});
  RZ_ASSERT_ERROR_AND_ASSIGN(err, manager().Stop());
  EXPECT_EQ(err.message(), R"(API returned status 404: {"detail":"Not found."})");
  // A wrong token is the control plane's refusal.
  ScopedEnv url("REZAZA_CONTROL_PLANE_URL", cp_.base_url());
  // The sandbox id is right, which leaves the token as the only reason for a refusal.
  ScopedEnv sandbox("REZAZA_SANDBOX_ID", "sb-7");
  ScopedEnv token("REZAZA_CONTROL_PLANE_TOKEN", "wrong");
  RZ_ASSERT_OK_AND_ASSIGN(auto stranger, NewManagerFromEnv());
  RZ_ASSERT_ERROR_AND_ASSIGN(err, stranger->ListTemplates());
  EXPECT_EQ(err.message(), R"(failed to list GPU templates: API returned status 401: {"error":"invalid sandbox token"})");
  // Nothing listening: the request's own text, with method and path.
  auto gone = Make("http://127.0.0.1:1");
  ASSERT_TRUE(gone);
  RZ_ASSERT_ERROR_AND_ASSIGN(err, gone->ListDataCenters());
  // There is no "failed to list" in front: a request that gets no answer keeps its own text,
  // unlike one that the control plane refuses.
  EXPECT_THAT(err.message(), ::testing::StartsWith("request to GET /api/gpu/data-centers/ failed: "));
}

TEST_F(ControlPlaneTest, AnswerBodiesAreBounded) {
  // The padding alone is as long as the limit and the JSON around it adds 24 bytes, so the body is
  // just too long. It is valid JSON, so only its size can make it fail.
  cp_.SetSessionsBody(R"({"sessions":[],"pad":")" + std::string(kMaxAnswerBytes, 'x') + R"("})");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager().ListSessions());
  EXPECT_THAT(err.message(), ::testing::StartsWith("request to GET /api/gpu/sessions/?sandbox_id=sb-7 failed: "));
  EXPECT_THAT(err.message(), HasSubstr("exceeds 16777216 bytes"));
}

TEST_F(ControlPlaneTest, DotSegmentsAreNoVolumeIds) {
  // Escaping leaves dots alone, and as path segments "." and ".." mean this level and the one
  // above, so the DELETE could land on another resource. Both are refused before a request is
  // sent.
  for (std::string id : {".", ".."}) {
    RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager().DeleteNetworkVolume(id));
    EXPECT_EQ(err.message(), "invalid network volume id \"" + id + "\"");
  }
  EXPECT_TRUE(cp_.Requests().empty());
}

// The choice of the session each operation acts on, over one listing each.
TEST_F(ControlPlaneTest, ChoiceRules) {
  struct Case {
    std::string name;
    std::vector<std::string> sessions;
    std::optional<std::int64_t> active;  // ActiveSession's id
    std::string status;                  // Status: "id N" or the error text
    std::string stop;                    // Stop: the target sent or the error text
  };
  // A running session wins wherever it stands in the list; without one, the first that is being
  // created is taken. Status has one more step: if nothing is active, it gives the last listed
  // session, provided that one is in error. Session 8 is such a case, while 9 is followed by a
  // stopped one and doesn't count.
  const std::vector<Case> cases = {
      {"running wins over earlier ones",
       {S::Session(1, "stopped"), S::Session(2, "creating"), S::Session(3, "running")}, 3, "id 3",
       "POST /api/gpu/sessions/3/stop/"},
      {"first of two creating", {S::Session(4, "creating"), S::Session(5, "creating")}, 4, "id 4",
       "POST /api/gpu/sessions/4/stop/"},
      {"only stopped", {S::Session(6, "stopped")}, std::nullopt, "no active GPU session found",
       "no active GPU session to stop"},
      {"last listed in error", {S::Session(7, "stopped"), S::Session(8, "error")}, std::nullopt, "id 8",
       "no active GPU session to stop"},
      {"an earlier one in error", {S::Session(9, "error"), S::Session(10, "stopped")}, std::nullopt,
       "no active GPU session found", "no active GPU session to stop"},
      {"nothing listed", {}, std::nullopt, "no active GPU session found", "no active GPU session to stop"},
  };
  for (const Case& c : cases) {
    cp_.SetSessions(c.sessions);
    RZ_ASSERT_OK_AND_ASSIGN(auto active, manager().ActiveSession());
    EXPECT_EQ(active ? std::optional<std::int64_t>(active->ID) : std::nullopt, c.active) << c.name;
    auto status = manager().Status();
    EXPECT_EQ(status ? "id " + std::to_string(status->ID) : status.error().message(), c.status) << c.name;
    cp_.ClearRequests();
    auto stop = manager().Stop();
    auto reqs = cp_.Requests();
    EXPECT_EQ(stop ? reqs.back().method + " " + reqs.back().target : stop.error().message(), c.stop) << c.name;
  }
}

TEST_F(ControlPlaneTest, StatusAsksForTheLiveRecordAndFallsBackToTheListedOne) {
  cp_.SetSessions({S::Session(11, "running", "pod-11")});
  cp_.Override("GET", "/api/gpu/sessions/11/status/",
               {.body = R"({"id":11,"pod_id":"pod-11","status":"running","live":{"total_cost":1.5}})"});
  RZ_ASSERT_OK_AND_ASSIGN(GPUSession s, manager().Status());
  ASSERT_TRUE(s.Live.has_value());
  EXPECT_DOUBLE_EQ(s.Live->TotalCost, 1.5);

  // The live record is an extra: if asking for it fails, the session from the list is returned
  // without live figures, and Status still succeeds.
  cp_.Override("GET", "/api/gpu/sessions/11/status/", {.status = 500, .body = "boom"});
  cp_.ClearRequests();
  RZ_ASSERT_OK_AND_ASSIGN(s, manager().Status());
  EXPECT_EQ(s.ID, 11);
  EXPECT_FALSE(s.Live.has_value());
  EXPECT_EQ(Targets(), (std::vector<std::string>{"GET /api/gpu/sessions/?sandbox_id=sb-7",
                                                 "GET /api/gpu/sessions/11/status/"}));

  // Without a pod there is nothing to ask.
  cp_.SetSessions({S::Session(12, "creating")});
  cp_.ClearRequests();
  RZ_ASSERT_OK_AND_ASSIGN(s, manager().Status());
  EXPECT_EQ(s.ID, 12);
  EXPECT_EQ(Targets(), (std::vector<std::string>{"GET /api/gpu/sessions/?sandbox_id=sb-7"}));

  // A listing failure comes back unwrapped.
  cp_.SetSessionsBody("nope");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager().Status());
  EXPECT_THAT(err.message(), ::testing::StartsWith("failed to list GPU sessions: invalid character"));
}

TEST_F(ControlPlaneTest, ResumeAndKillChooseTheirSession) {
  // Neither state is active, so Kill finds nothing, while Resume takes the stopped one.
  cp_.SetSessions({S::Session(12, "stopped"), S::Session(13, "exited")});
  cp_.ClearRequests();
  RZ_ASSERT_OK(manager().Resume());
  EXPECT_EQ(Targets().back(), "POST /api/gpu/sessions/12/resume/");
  RZ_ASSERT_ERROR_AND_ASSIGN(auto err, manager().Kill());
  EXPECT_EQ(err.message(), "no active GPU session to terminate");

  cp_.SetSessions({S::Session(14, "running"), S::Session(15, "error")});
  // Neither a running session nor one in error counts as stopped, so there is nothing to resume.
  RZ_ASSERT_ERROR_AND_ASSIGN(err, manager().Resume());
  EXPECT_EQ(err.message(), "no stopped GPU session to resume");
}

}  // namespace
}  // namespace rezaza::gpu
