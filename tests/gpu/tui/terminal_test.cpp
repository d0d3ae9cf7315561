// The GPU terminal UI as a user runs it: RunTUI over the real Manager and the control-plane
// stand-in, inside tmux (what is drawn, the keys, the restored terminal) and on the
// project's pseudo-terminal layer (the exit status, centring after a resize).
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/run_capture.h"
#include "base/utf8.h"
#include "gpu_control_plane_standin.h"
#include "platform/pty/pty.h"
#include "testing/status_matchers.h"
#include "testing/temp_dir.h"
#include "testing/tmux_session.h"
#include "tui/text_width.h"

namespace rezaza::gpu::tui {
namespace {

using fixtures::GpuControlPlaneStandIn;
using rezaza::testing::TempDir;
using rezaza::testing::TmuxSession;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kDriver = REZAZA_GPU_TUI_DRIVER;

const std::string kRunningSession = R"({"id":42,"pod_id":"pod-live","status":"running","gpu_type":"RTX 4090",
  "tier":"pro","template_name":"PyTorch 2.4","volume_gb":50,"ssh_host":"127.0.0.1","ssh_port":2222,
  "created_at":"2025-03-01T10:00:00Z","live":{"cost_per_hr":0.69,"uptime_seconds":125,"total_cost":0.02}})";

class GpuTuiTerminalTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env(std::string url = "") {
    return {"REZAZA_CONTROL_PLANE_URL=" + (url.empty() ? cp_.base_url() : url),
            "REZAZA_SANDBOX_ID=" + std::string(GpuControlPlaneStandIn::kSandbox),
            "REZAZA_CONTROL_PLANE_TOKEN=" + std::string(GpuControlPlaneStandIn::kToken), "HOME=" + home_.str()};
  }
  bool Requested(const std::string& method, const std::string& target) {
    return cp_.WaitForRequest([&](const GpuControlPlaneStandIn::Recorded& r) { return r.method == method && r.target == target; },
                              std::chrono::seconds(20));
  }

  TempDir home_;
  GpuControlPlaneStandIn cp_;
};

TEST_F(GpuTuiTerminalTest, DashboardSidebarAndKillOnARealTerminal) {
  cp_.HoldSessionListings();
  RZ_ASSERT_OK_AND_ASSIGN(
      auto tmux, TmuxSession::Start({.width = 100,
                                     .height = 32,
                                     .command = "'" + kDriver + "'; echo \"exit=$?\"; stty -a; exec sleep 600",
                                     .env = Env()}));
  RZ_ASSERT_OK(tmux->WaitForText(" Loading pod status..."));
  cp_.ReleaseSessionListings();
  RZ_ASSERT_OK_AND_ASSIGN(std::string screen, tmux->WaitForText("No active GPU pods"));
  EXPECT_THAT(screen, HasSubstr("press n to launch a new pod"));
  EXPECT_THAT(screen, HasSubstr("Skerrow gpu"));

  // "Dashboard" fetches at once.
  cp_.SetSessionsBody(R"({"sessions":[)" + kRunningSession + "]}");
  RZ_ASSERT_OK(tmux->SendKeys({"Enter"}));
  RZ_ASSERT_OK_AND_ASSIGN(screen, tmux->WaitForText("pod-live"));
  for (const char* line : {"pod-live    running", "GPU       RTX 4090 (pro)", "Template  PyTorch 2.4", "Uptime    2 min",
                           "Cost      $0.02 total ($0.69/hr)", "Volume    50 GB", "SSH       root@127.0.0.1 -p 2222",
                           "Pod Actions", "Resize Disk", "s stop  ·  n new pod  ·  q quit"}) {
    EXPECT_THAT(screen, HasSubstr(line));
  }
  RZ_ASSERT_OK_AND_ASSIGN(std::string colours, tmux->Capture(/*escapes=*/true));
  EXPECT_THAT(colours, HasSubstr("38;5;42m●"));

  // tab takes the focus off the sidebar and back; the arrows and enter open "Volumes".
  RZ_ASSERT_OK(tmux->SendKeys({"Tab"}));
  RZ_ASSERT_OK(tmux->WaitFor([](const std::string& s) { return s.find("▸") == std::string::npos; }, "no cursor"));
  RZ_ASSERT_OK(tmux->SendKeys({"Tab"}));
  RZ_ASSERT_OK(tmux->WaitForText("▸ Dashboard"));
  RZ_ASSERT_OK(tmux->SendKeys({"Down"}));
  RZ_ASSERT_OK(tmux->WaitForText("▸ Volumes"));
  RZ_ASSERT_OK(tmux->SendKeys({"Enter"}));
  RZ_ASSERT_OK_AND_ASSIGN(screen, tmux->WaitForText("Mount to Pod"));
  EXPECT_THAT(screen, HasSubstr("Volume Actions"));
  EXPECT_TRUE(Requested("GET", "/api/gpu/network-volumes/?sandbox_id=sb-7"));
  EXPECT_TRUE(Requested("GET", "/api/gpu/data-centers/"));

  // Kill asks; "n" keeps the pod.
  RZ_ASSERT_OK(tmux->SendKeys({"Down", "Down", "Down", "Down"}));
  RZ_ASSERT_OK(tmux->WaitForText("▸ Kill"));
  RZ_ASSERT_OK(tmux->SendKeys({"Enter"}));
  RZ_ASSERT_OK(tmux->WaitForText("Are you sure you want to kill this pod?"));
  RZ_ASSERT_OK(tmux->SendKeys({"n"}));
  RZ_ASSERT_OK(tmux->WaitFor([](const std::string& s) { return s.find("Are you sure") == std::string::npos; },
                             "the question gone"));
  for (const auto& r : cp_.Requests()) EXPECT_NE(r.method, "DELETE") << r.target;
  // "y" terminates the session shown.
  RZ_ASSERT_OK(tmux->SendKeys({"Enter"}));
  RZ_ASSERT_OK(tmux->WaitForText("Are you sure you want to kill this pod?"));
  RZ_ASSERT_OK(tmux->SendKeys({"y"}));
  EXPECT_TRUE(Requested("DELETE", "/api/gpu/sessions/42/terminate/"));

  // "q" leaves the alternate screen and the terminal's normal mode.
  RZ_ASSERT_OK(tmux->SendKeys({"q"}));
  RZ_ASSERT_OK_AND_ASSIGN(screen, tmux->WaitForText("icanon"));
  EXPECT_THAT(screen, HasSubstr("exit=0"));
  EXPECT_THAT(screen, Not(HasSubstr("Skerrow")));
  RZ_ASSERT_OK_AND_ASSIGN(std::string alternate, tmux->Display("#{alternate_on}"));
  EXPECT_EQ(alternate, "0");
  auto modes = rezaza::testing::SttyWords(screen);
  for (const char* mode : {"icanon", "echo", "isig", "icrnl"}) EXPECT_THAT(modes, ::testing::Contains(std::string(mode)));
}

TEST_F(GpuTuiTerminalTest, ControlPlaneDownShowsTheErrorAndTinyTerminalsClip) {
  // A port nothing listens on: bind one, then let it go.
  std::string url;
  {
    GpuControlPlaneStandIn gone;
    url = gone.base_url();
  }
  RZ_ASSERT_OK_AND_ASSIGN(auto tmux, TmuxSession::Start({.width = 120,
                                                         .height = 30,
                                                         .command = "'" + kDriver + "'; echo \"exit=$?\"; exec sleep 600",
                                                         .env = Env(url)}));
  RZ_ASSERT_OK_AND_ASSIGN(std::string screen, tmux->WaitForText("✗ Error fetching status"));
  EXPECT_THAT(screen, HasSubstr("request to GET /api/gpu/sessions/?sandbox_id=sb-7 failed:"));
  EXPECT_THAT(screen, HasSubstr("n new pod  ·  q quit"));
  RZ_ASSERT_OK(tmux->Resize(20, 5));
  RZ_ASSERT_OK(tmux->WaitFor(
      [](const std::string& s) {
        return s == "   ∧ ∧    Skerrow gp\n  ≡>_≡    cloud GPUs\n  ╱| |╲\n━━━━━━━━━━━━━━━━────\n\n";
      },
      "the top left corner at 20×5"));
  RZ_ASSERT_OK(tmux->Resize(1, 1));
  RZ_ASSERT_OK(tmux->WaitFor([&](const std::string&) { return tmux->Display("#{pane_width}").value_or("") == "1"; },
                             "a 1×1 pane"));
  RZ_ASSERT_OK(tmux->Resize(120, 30));
  RZ_ASSERT_OK(tmux->WaitForText("✗ Error fetching status"));
  RZ_ASSERT_OK(tmux->SendKeys({"C-c"}));
  RZ_ASSERT_OK_AND_ASSIGN(screen, tmux->WaitForText("exit="));
  EXPECT_THAT(screen, HasSubstr("exit=0"));
}

TEST_F(GpuTuiTerminalTest, ALaunchThroughTheWizardReachesTheControlPlane) {
  RZ_ASSERT_OK_AND_ASSIGN(
      auto tmux, TmuxSession::Start({.width = 110,
                                     .height = 40,
                                     .command = "'" + kDriver + "'; echo \"exit=$?\"; exec sleep 600",
                                     .env = Env()}));
  RZ_ASSERT_OK(tmux->WaitForText("No active GPU pods"));
  RZ_ASSERT_OK(tmux->SendKeys({"Down", "Down", "Enter"}));
  RZ_ASSERT_OK(tmux->WaitForText("Select GPU Tier"));
  RZ_ASSERT_OK(tmux->SendKeys({"Down", "Enter"}));
  RZ_ASSERT_OK_AND_ASSIGN(std::string screen, tmux->WaitForText("Select Template"));
  EXPECT_THAT(screen, HasSubstr("▸  PyTorch 2.4   runpod/pytorch:2.4"));
  RZ_ASSERT_OK(tmux->SendKeys({"Enter"}));
  RZ_ASSERT_OK(tmux->WaitForText("Storage Configuration"));
  RZ_ASSERT_OK(tmux->SendKeys({"6", "0"}));
  RZ_ASSERT_OK_AND_ASSIGN(screen, tmux->WaitForText("60 GB  ← type number"));
  EXPECT_THAT(screen, HasSubstr("40 GB (default)"));

  // The listing after the launch waits until the stand-in lists the new pod.
  cp_.HoldSessionListings();
  RZ_ASSERT_OK(tmux->SendKeys({"Down", "Down", "Enter"}));
  ASSERT_TRUE(Requested("POST", "/api/gpu/launch/"));
  std::string body;
  for (const auto& r : cp_.Requests()) {
    if (r.method == "POST" && r.target == "/api/gpu/launch/") body = r.body;
  }
  EXPECT_THAT(body, HasSubstr(R"("tier":"pro")"));
  EXPECT_THAT(body, HasSubstr(R"("template_id":"tpl-1")"));
  EXPECT_THAT(body, HasSubstr(R"("volume_gb":60)"));
  EXPECT_THAT(body, HasSubstr(R"("ssh_public_key":"ssh-ed25519 )"));
  EXPECT_THAT(body, Not(HasSubstr("container_disk_gb")));
  EXPECT_THAT(body, Not(HasSubstr("network_volume_id")));
  EXPECT_TRUE(std::filesystem::exists(home_.path() / ".ssh" / "rezaza_gpu_ed25519.pub"));

  cp_.SetSessions({GpuControlPlaneStandIn::Session(100, "creating", "pod-new")});
  cp_.ReleaseSessionListings();
  RZ_ASSERT_OK_AND_ASSIGN(screen, tmux->WaitForText("pod-new    creating"));
  EXPECT_THAT(screen, HasSubstr("▸ Launch New"));  // the sidebar has the keys again
  RZ_ASSERT_OK(tmux->SendKeys({"q"}));
  RZ_ASSERT_OK_AND_ASSIGN(screen, tmux->WaitForText("exit="));
  EXPECT_THAT(screen, HasSubstr("exit=0"));
}

// ---- the pseudo-terminal layer, with a small terminal description and a small emulator ----

constexpr std::string_view kTerminfo =
    "rztest|a small terminal for tests,\n"
    "\tcols#80, lines#24, colors#256, pairs#32767,\n"
    "\tclear=\\E[H\\E[2J, cup=\\E[%i%p1%d;%p2%dH, el=\\E[K,\n"
    "\tsmcup=\\E[?1049h, rmcup=\\E[?1049l,\n"
    "\tsetaf=\\E[38;5;%p1%dm, setab=\\E[48;5;%p1%dm, op=\\E[39;49m,\n"
    "\tsgr0=\\E[m, bold=\\E[1m, sitm=\\E[3m, smul=\\E[4m, cr=\\r,\n";

// Reads a program's output and keeps what a terminal of that description would show:
// cursor placing, clearing, the alternate screen and text (one cell per display column).
class Screen {
 public:
  Screen(int rows, int cols) { Resize(rows, cols); }

  void Feed(std::string_view bytes) {
    pending_ += bytes;
    std::size_t i = 0;
    while (i < pending_.size()) {
      const std::size_t used = step(std::string_view(pending_).substr(i));
      if (used == 0) break;  // an incomplete sequence: wait for more
      i += used;
    }
    pending_.erase(0, i);
  }
  void Resize(int rows, int cols) {
    main_ = blank(rows, cols);
    alt_ = blank(rows, cols);
    rows_ = rows;
    cols_ = cols;
    row_ = col_ = 0;
  }
  std::string Text() const {
    std::string out;
    for (const auto& line : current()) {
      for (const std::string& cell : line) out += cell;
      out += '\n';
    }
    return out;
  }
  // The row and display column of the first cell holding `glyph`, or {-1, -1}.
  std::pair<int, int> Find(const std::string& glyph) const {
    const auto& g = current();
    for (int r = 0; r < rows_; ++r) {
      for (int c = 0; c < cols_; ++c) {
        if (g[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] == glyph) return {r, c};
      }
    }
    return {-1, -1};
  }
  bool alternate() const { return in_alt_; }

 private:
  using Grid = std::vector<std::vector<std::string>>;
  static Grid blank(int rows, int cols) {
    return Grid(static_cast<std::size_t>(rows), std::vector<std::string>(static_cast<std::size_t>(cols), " "));
  }
  Grid& current() { return in_alt_ ? alt_ : main_; }
  const Grid& current() const { return in_alt_ ? alt_ : main_; }

  std::size_t step(std::string_view s) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == 0x1b) {
      if (s.size() < 2) return 0;
      if (s[1] == '(' || s[1] == ')') return s.size() >= 3 ? 3 : 0;  // a character set
      if (s[1] != '[') return 2;
      std::size_t end = 2;
      while (end < s.size() && !(s[end] >= 0x40 && s[end] <= 0x7e)) ++end;
      if (end >= s.size()) return 0;
      csi(s.substr(2, end - 2), s[end]);
      return end + 1;
    }
    if (c == '\r') {
      col_ = 0;
      return 1;
    }
    if (c == '\n') {
      if (row_ + 1 < rows_) ++row_;
      return 1;
    }
    if (c == '\b') {
      if (col_ > 0) --col_;
      return 1;
    }
    if (c < 0x20) return 1;
    base::DecodedRune d = base::DecodeRune(s);
    if (c >= 0x80 && d.rune == base::kRuneError && d.width == 1 && s.size() < 4) return 0;
    std::string glyph(s.substr(0, d.width));
    const int w = std::max(1, rezaza::tui::StringWidth(glyph));
    put(glyph, w);
    return d.width;
  }
  void put(const std::string& glyph, int w) {
    if (row_ >= rows_) return;
    const int at = std::min(col_, cols_ - 1);
    current()[static_cast<std::size_t>(row_)][static_cast<std::size_t>(at)] = glyph;
    if (w == 2 && at + 1 < cols_) current()[static_cast<std::size_t>(row_)][static_cast<std::size_t>(at + 1)] = "";
    col_ = std::min(at + w, cols_ - 1);  // no automatic margins: the cursor stays in the last column
  }
  void csi(std::string_view params, char final) {
    std::vector<int> n;
    int v = 0;
    bool any = false;
    for (char p : params) {
      if (p >= '0' && p <= '9') {
        v = v * 10 + (p - '0');
        any = true;
      } else if (p == ';') {
        n.push_back(any ? v : 0);
        v = 0;
        any = false;
      }
    }
    n.push_back(any ? v : 0);
    if (final == 'H') {
      row_ = std::clamp((n.size() > 0 && n[0] > 0 ? n[0] : 1) - 1, 0, rows_ - 1);
      col_ = std::clamp((n.size() > 1 && n[1] > 0 ? n[1] : 1) - 1, 0, cols_ - 1);
    } else if (final == 'J') {
      current() = blank(rows_, cols_);
    } else if (final == 'K') {
      for (int c = col_; c < cols_; ++c) current()[static_cast<std::size_t>(row_)][static_cast<std::size_t>(c)] = " ";
    } else if ((final == 'h' || final == 'l') && params == "?1049") {
      in_alt_ = final == 'h';
      if (in_alt_) alt_ = blank(rows_, cols_);
    }
  }

  Grid main_, alt_;
  bool in_alt_ = false;
  int rows_ = 0, cols_ = 0, row_ = 0, col_ = 0;
  std::string pending_;
};

// The program on a pseudo-terminal, its output read on a thread into a Screen.
class PtyRun {
 public:
  PtyRun(std::unique_ptr<platform::pty::Pty> pty, int rows, int cols) : pty_(std::move(pty)), screen_(rows, cols) {
    reader_ = std::jthread([this] {
      char buf[4096];
      while (true) {
        auto n = pty_->Read(buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (!n || *n == 0) {
          done_ = true;
          changed_.notify_all();
          return;
        }
        raw_.append(buf, *n);
        screen_.Feed(std::string_view(buf, *n));
        changed_.notify_all();
      }
    });
  }
  ~PtyRun() {
    pty_->Close();
    reader_.join();
  }
  bool WaitFor(const std::function<bool(const Screen&)>& match) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return match(screen_); });
  }
  bool WaitForEnd() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done_; });
  }
  void Resize(int rows, int cols) {
    {
      std::lock_guard lock(mu_);
      screen_.Resize(rows, cols);
    }
    ASSERT_TRUE(pty_->Resize({rows, cols}).ok());
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return screen_.Text();
  }
  std::string Raw() {
    std::lock_guard lock(mu_);
    return raw_;
  }
  platform::pty::Pty& pty() { return *pty_; }

 private:
  std::unique_ptr<platform::pty::Pty> pty_;
  std::mutex mu_;  // Guards everything below.
  std::condition_variable changed_;
  Screen screen_;
  std::string raw_;
  bool done_ = false;
  std::jthread reader_;  // Last: joined before the rest goes.
};

TEST_F(GpuTuiTerminalTest, ExitStatusAndCentringAfterAResizeOnThePtyLayer) {
  TempDir terminfo;
  const std::string source = terminfo.Write("rztest.src", std::string(kTerminfo)).string();
  RZ_ASSERT_OK_AND_ASSIGN(auto compiled, base::RunCapture(base::Background(),
                                                          {.path = "tic",
                                                           .args = {"-o", terminfo.str(), source},
                                                           .stdout_mode = base::Stdio::kPipe,
                                                           .stderr_mode = base::Stdio::kStdout}));
  ASSERT_EQ(compiled.status.code, 0) << compiled.stdout_text;

  std::vector<std::string> env = Env();
  env.insert(env.end(), {"TERM=rztest", "TERMINFO=" + terminfo.str(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
  RZ_ASSERT_OK_AND_ASSIGN(auto pty, platform::pty::Pty::Start(
                                        {.path = kDriver, .env = env, .size = platform::pty::WinSize{24, 80}}));
  PtyRun run(std::move(pty), 24, 80);
  ASSERT_TRUE(run.WaitFor([](const Screen& s) { return s.Text().find("No active GPU pods") != std::string::npos; }))
      << run.Text();
  std::pair<int, int> before;
  ASSERT_TRUE(run.WaitFor([&](const Screen& s) { return (before = s.Find("∧")).first >= 0; })) << run.Text();

  // 40 more columns and 16 more rows: the whole screen moves 20 right and 8 down.
  run.Resize(40, 120);
  std::pair<int, int> after;
  ASSERT_TRUE(run.WaitFor([&](const Screen& s) {
    after = s.Find("∧");
    return after.first == before.first + 8 && s.Text().find("No active GPU pods") != std::string::npos;
  })) << run.Text();
  EXPECT_EQ(after.second, before.second + 20) << run.Text();

  ASSERT_TRUE(run.pty().Write("q").ok());
  RZ_ASSERT_OK_AND_ASSIGN(auto status, run.pty().Wait());
  EXPECT_EQ(status.code, 0);
  ASSERT_TRUE(run.WaitForEnd());
  EXPECT_THAT(run.Raw(), HasSubstr("\x1b[?1049l"));
}

TEST_F(GpuTuiTerminalTest, NeedsATerminal) {
  // Pipes for standard input and output.
  RZ_ASSERT_OK_AND_ASSIGN(auto piped, base::RunCapture(base::Background(), {.path = kDriver,
                                                                            .env = Env(),
                                                                            .stdout_mode = base::Stdio::kPipe,
                                                                            .stderr_mode = base::Stdio::kPipe}));
  EXPECT_EQ(piped.status.code, 1);
  EXPECT_EQ(piped.stdout_text, "");
  EXPECT_EQ(piped.stderr_text, "Error: the GPU terminal UI needs a terminal\n");

  // A terminal of an unknown type: the message is all that reaches it.
  std::vector<std::string> env = Env();
  env.insert(env.end(), {"TERM=no-such-terminal", "PATH=/usr/bin:/bin"});
  RZ_ASSERT_OK_AND_ASSIGN(auto pty, platform::pty::Pty::Start(
                                        {.path = kDriver, .env = env, .size = platform::pty::WinSize{24, 80}}));
  PtyRun run(std::move(pty), 24, 80);
  RZ_ASSERT_OK_AND_ASSIGN(auto status, run.pty().Wait());
  EXPECT_EQ(status.code, 1);
  ASSERT_TRUE(run.WaitForEnd());
  EXPECT_EQ(run.Raw(), "Error: the GPU terminal UI needs a terminal\r\n");
  EXPECT_TRUE(cp_.Requests().empty());
}

}  // namespace
}  // namespace rezaza::gpu::tui
