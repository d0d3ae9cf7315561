/*
 * Runs the real program as a child process, talks to it over a websocket and looks at processes
 * through /proc. Starting builds the environment, spawns the child and gives its output pipe to a
 * drain thread, which shares the collected text and the end-of-output flag with waiting callers
 * under one mutex and a condition variable. The child must end before that thread is joined,
 * because the thread reads until the pipe closes. The socket client keeps the frames a wait has
 * read, so that a failed wait can print them.
 */
#include "e2e/e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "platform/websocket/websocket.h"

// POSIX leaves it to the program to declare this array.
extern char** environ;

namespace rezaza::e2e {

namespace fs = std::filesystem;
namespace pws = platform::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// The program's output is kept to its newest part: a chatty run must not grow the test.
constexpr std::size_t kMaxKeptOutput = 256 << 10;
constexpr std::string_view kServingLine = "Serving on http://";

// substr stops at the end of a shorter `s`, so the comparison is simply false there.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace


// On failure returns null with the reason in `error`; dropping `p` on the way out also ends a
// child that was already started.
std::unique_ptr<ServerProcess> ServerProcess::Start(const ServerOptions& options, std::string& error) {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->home_ = options.home;
  const int port = FreePort();
  std::vector<std::string> env;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The test's own settings of the program stay out; so does everything of the real HOME, and
    // the display: the program runs windowless here.
    if (HasPrefix(entry, "HOME=") || HasPrefix(entry, "REZAZA_") || HasPrefix(entry, "ANTHROPIC_") ||
        HasPrefix(entry, "CLAUDE_") || HasPrefix(entry, "GTEST_") || HasPrefix(entry, "DISPLAY=") ||
        HasPrefix(entry, "WAYLAND_DISPLAY=")) {
      continue;
    }
    // PATH is held back rather than copied, so that the child gets a single entry, built below.
    if (HasPrefix(entry, "PATH=")) {
      path = std::string(entry.substr(5));
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + options.home);
  // The CLI folder goes first so that its `claude` is found before an installed one: "/cli" and
  // "/usr/bin:/bin" give "/cli:/usr/bin:/bin".
  env.push_back("PATH=" + (options.cli_dir.empty() ? path : options.cli_dir + ":" + path));
  env.push_back("REZAZA_DESKTOP_PORT=" + std::to_string(port));
  // The login shell's PATH would replace the one given here; no update check leaves the machine.
  env.push_back("REZAZA_SKIP_SHELL_ENV=1");
  env.push_back("REZAZA_DISABLE_UPDATES=1");
  // The start-up model-registry sync asks a loopback port where nothing listens.
  env.push_back("REZAZA_AGENT_MODEL_REGISTRY_URL=http://127.0.0.1:" + std::to_string(FreePort()) +
                "/rezaza/models-registry.json");
  for (const std::string& e : options.env) env.push_back(e);

  auto child = base::Spawn({.path = REZAZA_BIN,
                            .dir = options.home,
                            .env = env,
                            .stdout_mode = base::Stdio::kPipe,
                            .stderr_mode = base::Stdio::kStdout});
  if (!child) {
    error = child.error().message();
    return nullptr;
  }
  p->child_ = std::move(*child);
  base::UniqueFd out = p->child_.TakeStdout();
  // Ownership of the descriptor passes to the drain thread, which closes it. The thread holds a
  // raw pointer, which stays good when the unique_ptr is returned, and the destructor joins the
  // thread before the members go.
  const int fd = out.Release();
  p->drainer_ = std::thread([raw = p.get(), fd] { raw->drain(fd); });

  std::unique_lock lock(p->mu_);
  // The whole line: the address ends at its line feed.
  const auto served = [&] {
    const auto at = p->output_.find(kServingLine);
    return at != std::string::npos && p->output_.find('\n', at) != std::string::npos;
  };
  // End of output also ends the wait, so a program that dies early fails at once instead of after
  // the whole timeout. That is why served() is asked again below.
  const bool serving = p->cv_.wait_for(lock, kStartTimeout, [&] { return p->eof_ || served(); });
  const auto at = p->output_.find(kServingLine);
  if (!serving || !served()) {
    error = "the program did not start serving; it printed:\n" + p->output_;
    // Destroying `p` joins the drain thread, which needs this mutex to record the end of output,
    // so the lock must be free by then.
    lock.unlock();
    return nullptr;
  }
  const auto end = p->output_.find('\n', at);
  p->address_ = p->output_.substr(at + kServingLine.size(), end - at - kServingLine.size());
  return p;
}

// A child still running is killed first, or the join would wait for a pipe that stays open. After
// a failed spawn there is neither child nor thread, and both steps are skipped.
ServerProcess::~ServerProcess() {
  if (child_.valid() && !child_.exit_status()) Kill();
  if (drainer_.joinable()) drainer_.join();
}

// Runs on the drain thread. An interrupted read is retried; end of file or another error ends the
// loop.
void ServerProcess::drain(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<std::size_t>(n));
    // Past 256 KiB the text is cut to its newest 128 KiB. Cutting to half, not to the limit,
    // avoids moving the whole buffer again on each following read.
    if (output_.size() > kMaxKeptOutput) output_.erase(0, output_.size() - kMaxKeptOutput / 2);
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // Set under the mutex so that the wait in Start() cannot miss it between its check and its
  // sleep.
  eof_ = true;
  cv_.notify_all();
}

// Read from the file on each call; empty when it cannot be read.
std::string ServerProcess::APIKey() const {
  auto key = base::ReadFile((fs::path(home_) / ".claude" / "rezaza" / ".secret").string());
  return key ? *key : std::string();
}

// A child that outlasts `bound` is killed and reported as false, so no caller is left with a
// running program.
bool ServerProcess::Stop(std::chrono::seconds bound) {
  (void)child_.Signal(SIGTERM);
  auto st = child_.WaitFor(bound);
  if (!st) {
    Kill();
    return false;
  }
  if (drainer_.joinable()) drainer_.join();
  return st->exited();
}

void ServerProcess::Kill() {
  (void)child_.Signal(SIGKILL);
  (void)child_.Wait();
  // The agent CLIs it started hold no end of the output pipe, so the drain ends here.
  if (drainer_.joinable()) drainer_.join();
}

// Returns a copy, since the drain thread may be appending at the same time.
std::string ServerProcess::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

namespace {

// The text of a file under /proc, or "" when it cannot be read. The process may end between
// the open and the read (read then fails with ESRCH, which std::ifstream turns into an
// exception), so plain descriptors are used.
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  // Reads to the end in pieces because files under /proc do not report their size beforehand. An
  // error midway keeps what was read so far.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

std::vector<pid_t> ServerProcess::Children() const { return ChildrenOf(child_.pid()); }

long ServerProcess::RssKiB() const {
  std::istringstream status(ReadProcFile("/proc/" + std::to_string(child_.pid()) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   1234 kB" the 6 skips the label, and strtol passes the blanks and stops before
    // "kB", giving 1234. Without such a line the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Finds direct children only, by reading the parent id of each numeric folder in /proc. A process
// that ends during the scan yields empty text and is skipped.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = ReadProcFile(entry.path() / "stat");
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    const auto close = text.rfind(')');
    // Searching from the right finds the parenthesis that closes the command: in "42 (a) b) S 7"
    // the rest is " S 7", so the parent is 7.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

std::string CommandLine(pid_t pid) {
  std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    // The kernel ends each argument with a zero byte, so the result also ends in a blank.
    if (c == '\0') c = ' ';
  }
  return text;
}

// The state letter stands two places after the closing parenthesis: in "7 (sh) Z 1" that is index
// 7. A zombie (Z) has already ended and only waits to be reaped, so it counts as not alive.
bool Alive(pid_t pid) {
  const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

std::vector<pid_t> ProcessesIn(const std::string& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  // The path is resolved because the cwd links hold resolved paths. The slash added to both sides
  // lets the folder itself match but keeps "/tmp/ab" from matching "/tmp/a".
  const std::string prefix = fs::weakly_canonical(dir, ec).string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", link_ec).string() + "/";
    const pid_t pid = static_cast<pid_t>(std::stoi(name));
    // A link that cannot be read, as for another user's process or one that has just ended, leaves
    // the process out.
    if (!link_ec && cwd.rfind(prefix, 0) == 0 && Alive(pid)) out.push_back(pid);
  }
  return out;
}

// With a token, the first frame to arrive must be the sign-in's success, within ten seconds.
// Without one, nothing is read here and any greeting is left for the caller.
std::unique_ptr<SocketClient> SocketClient::Connect(const std::string& url, const std::string& token,
                                                    std::string& error,
                                                    std::vector<std::pair<std::string, std::string>> headers) {
  pws::DialOptions options;
  for (const auto& [k, v] : headers) options.headers.Set(k, v);
  auto conn = pws::Dial(url, options);
  if (!conn) {
    error = conn.error().message();
    return nullptr;
  }
  auto client = std::make_unique<SocketClient>();
  client->conn_ = std::move(*conn);
  if (!token.empty()) {
    client->Send({{"type", "auth"}, {"token", token}});
    auto reply = client->Read(Clock::now() + std::chrono::seconds(10));
    if (!reply || !IsType(*reply, "auth_success")) {
      error = "sign-in failed: " + (reply ? reply->dump() : std::string("no answer"));
      return nullptr;
    }
  }
  return client;
}

bool SocketClient::Send(const json& message) { return conn_->WriteText(message.dump()).ok(); }

// Time-out and a closed or failed connection both give nullopt; callers cannot tell them apart.
std::optional<std::string> SocketClient::ReadText(Clock::time_point deadline) {
  if (Clock::now() >= deadline) return std::nullopt;
  conn_->SetReadDeadline(deadline);
  auto msg = conn_->Read();
  if (!msg) return std::nullopt;
  return std::move(msg->data);
}

std::optional<json> SocketClient::Read(Clock::time_point deadline) {
  auto text = ReadText(deadline);
  if (!text) return std::nullopt;
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse is wrapped in a frame instead of dropped, so nullopt keeps meaning
  // that nothing arrived and the odd text shows up in FramesText().
  if (parsed.is_discarded()) return json{{"type", "<not json>"}, {"data", *text}};
  return parsed;
}

bool SocketClient::ReadUntil(const std::function<bool(const json&)>& done, std::chrono::seconds bound) {
  // One deadline covers the whole wait, so a steady stream of other frames cannot prolong it.
  const auto deadline = Clock::now() + bound;
  for (;;) {
    auto frame = Read(deadline);
    if (!frame) return false;
    // Stored before the test, so after success the matching frame is the last one in frames_.
    frames_.push_back(*frame);
    if (done(*frame)) return true;
  }
}

std::string SocketClient::FramesText() const {
  std::string out;
  for (const json& f : frames_) {
    // The fields a failed wait is usually about come first: the dump is cut at 400 bytes and
    // a frame's keys are in byte order, so a long "session" object would hide them.
    std::string head;
    for (const char* key : {"type", "status", "error", "message"}) {
      // contains() must come first, as operator[] on a const object requires the key to exist.
      if (f.is_object() && f.contains(key) && !f[key].is_object()) head += std::string(key) + "=" + f[key].dump() + " ";
    }
    std::string line = f.dump();
    if (line.size() > 400) line = line.substr(0, 400) + "...";
    out += head + line + "\n";
  }
  return out;
}

void SocketClient::Close() { conn_->Close(); }

bool IsType(const json& f, std::string_view type) {
  // Checking for an object and then a string keeps get() from throwing on an unexpected frame.
  return f.is_object() && f.contains("type") && f["type"].is_string() && f["type"].get<std::string>() == type;
}

bool IsStatus(const json& f, std::string_view session_id, std::string_view status) {
  // IsType runs first because value() throws on anything but an object.
  return IsType(f, "session_updated") && f.value("session_id", "") == session_id && f.value("status", "") == status;
}

// The search runs over the content's JSON dump, so quotes and line feeds in `text` would have to
// be given in escaped form.
bool IsAssistantText(const json& f, std::string_view session_id, std::string_view text) {
  return IsType(f, "agent_message") && f.value("session_id", "") == session_id &&
         f.value("role", "") == "assistant" && f.contains("content") &&
         f["content"].dump().find(text) != std::string::npos;
}

bool MakeGitRepo(const std::string& dir) {
  fs::create_directories(dir);
  // The quotes let the path hold blanks; it must not hold a single quote itself.
  const std::string q = "'" + dir + "'";
  // The identity is passed on the command line so that the commit works without a git
  // configuration, and --allow-empty gives the repository a first commit without any file.
  const std::string cmd = "cd " + q +
                          " && git init -q && git -c user.name=e2e -c user.email=e2e@127.0.0.1 commit -q "
                          "--allow-empty -m start >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. The socket
// is closed again so that the program can bind that port itself; 0 means that none was found.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace rezaza::e2e
