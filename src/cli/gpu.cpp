// The `gpu` commands: each builds the sidecar's Manager from the environment and runs one
// of its operations, with the spinners, boxes and marked lines of the console printer.
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/text.h"
#include "base/try.h"
#include "cli/gpu_help.h"
#include "cli/tree.h"
#include "gpu/manager.h"
#include "gpu/ssh_key.h"
#include "gpu/tui/run_tui.h"
#include "server/console.h"

namespace rezaza::cli {
namespace {

using server::ConsoleLabel;
using server::ConsolePrint;

// The confirmation reads up to the line break, the end of input or kMaxAnswerRead bytes,
// whichever comes first, and keeps kMaxAnswerBytes of them: past those only whether a byte
// is blank matters, so a long answer costs no memory and an endless one no wait.
constexpr std::size_t kMaxAnswerBytes = 64;
// The loop counts the line break among these 65536 bytes, so the longest line that can still be
// accepted is 65535 bytes plus its break.
constexpr std::size_t kMaxAnswerRead = 64 * 1024;

// The commands' actions call this first, so a missing environment stops them before anything is
// asked, drawn or started. On success the manager is moved out and belongs to the caller. On
// failure the list of variables is printed here, and the cause travels on inside the wrapped
// error, which Execute prints.
base::Result<std::unique_ptr<gpu::Manager>> getGPUManager() {
  auto manager = gpu::NewManagerFromEnv();
  if (manager.ok()) return std::move(*manager);
  ConsolePrint(ConsoleLabel::kError, "GPU sidecar requires a Skerrow sandbox environment");
  ConsolePrint(ConsoleLabel::kInfo, "Required environment variables:");
  ConsolePrint(ConsoleLabel::kDetail, "  REZAZA_CONTROL_PLANE_URL  - Control plane API URL");
  ConsolePrint(ConsoleLabel::kDetail, "  REZAZA_SANDBOX_ID         - Sandbox identifier");
  ConsolePrint(ConsoleLabel::kDetail, "  REZAZA_CONTROL_PLANE_TOKEN - Authentication token");
  return base::Wrap(manager.error(), "GPU sidecar requires a Skerrow sandbox environment");
}

// The text inside a box titled `title`, one box row per line of `text`.
void ShowBox(std::string_view title, std::string_view text) {
  // Empty rows are kept: "a\n\nb" gives "a", "" and "b", a trailing line break adds an empty last
  // row, and an empty text gives one empty row.
  std::vector<std::string> lines;
  for (std::size_t from = 0;;) {
    const std::size_t nl = text.find('\n', from);
    // With no further line break the rest of the text is taken; otherwise nl - from leaves the
    // break itself out. For "ab\ncd" the first pass takes 2 characters from 0, and the second
    // starts at 3.
    lines.emplace_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  server::ConsoleBox(title, lines);
}

// A spinner around `op`: the failure or success line follows its outcome, which is
// returned as it came.
template <class Op>
auto spinnerStep(std::string_view text, std::string_view failure, std::string_view success, Op&& op) {
  // The spinner must exist before `op` starts, since it covers the time `op` takes. Any `op` whose
  // result has ok() fits, so both a plain Status and a Result carrying a value pass through here.
  server::ConsoleSpinner spinner(text);
  auto result = op();
  if (result.ok()) {
    spinner.Succeed(success);
  } else {
    spinner.Fail(failure);
  }
  // The spinner line is for the user only; the caller still has to test or return this result, or
  // the error is lost.
  return result;
}

// Each part starts with its own line break, so the result can be appended to a text that ends
// without one. A size that is not set adds no line, and with neither set the result is empty.
std::string sizeLines(const gpu::GPUSession& s) {
  std::string out;
  if (s.VolumeGB) out += fmt::format("\nVolume:   {} GB", *s.VolumeGB);
  if (s.ContainerDiskGB) out += fmt::format("\nDisk:     {} GB", *s.ContainerDiskGB);
  return out;
}

// The key comes before the launch because Launch takes the public key as an argument. This order
// also means that a failure to make the key returns before any pod has been requested.
base::Status launchSteps(gpu::Manager& manager, const Invocation& inv) {
  const std::string& tier = inv.Text("tier");
  std::string public_key =
      RZ_TRY_WRAP(spinnerStep("Generating SSH key...", "Failed to generate SSH key", "SSH key ready",
                              [&] { return gpu::EnsureSSHKey(manager.SSHKeyPath()); }),
                  "SSH key error");
  // The tier and template are passed on as typed, without a check here. A volume or disk of 0 asks
  // for the tier's default, as the flags' help says.
  gpu::GPUSession session = RZ_TRY_WRAP(
      spinnerStep(
          fmt::format("Launching {} GPU pod...", tier), "Failed to launch GPU pod", "GPU pod launched!",
          [&] { return manager.Launch(tier, inv.Text("template"), public_key, inv.Int("volume"), inv.Int("disk")); }),
      "launch failed");
  // The box shows the tier of the returned session, not the one asked for: the help promises a
  // retry with the next tier up when one is sold out, so the two can differ. The status is the one
  // known at launch, which is why the next steps begin with the status command.
  ShowBox("GPU Session", fmt::format("Pod ID:   {}\nTier:     {}\nGPU:      {}\nStatus:   {}", session.PodID,
                                     session.Tier, session.GPUType, session.Status) +
                             sizeLines(session));
  ConsolePrint(ConsoleLabel::kInfo, "Next steps:");
  for (std::string_view line :
       {"  rezaza gpu status   - check progress", "  rezaza gpu shell    - connect via SSH",
        "  rezaza gpu push     - sync files to GPU", "  rezaza gpu kill     - terminate when done"}) {
    ConsolePrint(ConsoleLabel::kDetail, line);
  }
  return base::OkStatus();
}

// The terminal UI takes shared ownership, so the sole owner is converted here and the caller's
// pointer is empty afterwards.
base::Status runTUI(std::unique_ptr<gpu::Manager> manager) {
  return gpu::tui::RunTUI(std::shared_ptr<gpu::Manager>(std::move(manager)));
}

// `gpu` and `gpu launch`: a launch when both the tier and the template are given, else the
// terminal UI, which makes the choice.
base::Status runGPU(const Invocation& inv) {
  std::unique_ptr<gpu::Manager> manager = RZ_TRY(getGPUManager());
  // Either value missing is enough: `gpu launch --tier pro` without a template opens the UI. An
  // unset text flag has to read as an empty string for this test to work, so the launch flags
  // carry no default.
  if (inv.Text("tier").empty() || inv.Text("template").empty()) return runTUI(std::move(manager));
  return launchSteps(*manager, inv);
}

// Takes the links besides the invocation, so it does not fit Action by itself; NewGPUCommand binds
// them with a lambda.
base::Status runTemplates(const Invocation&, const GPULinks& links) {
  std::unique_ptr<gpu::Manager> manager = RZ_TRY(getGPUManager());
  // spinnerStep does not fit here, because the success line holds the number of templates, which
  // is known only after the call.
  server::ConsoleSpinner spinner("Fetching templates...");
  auto templates = manager->ListTemplates();
  if (!templates.ok()) {
    spinner.Fail("Failed to fetch templates");
    return templates.error();
  }
  spinner.Succeed(fmt::format("Found {} templates", templates->size()));
  // An empty list is a success: the user is told where to create a template, and the command
  // returns without printing a table.
  if (templates->empty()) {
    ConsolePrint(ConsoleLabel::kWarning, "No templates found. Create one at " + links.templates_url);
    return base::OkStatus();
  }
  std::string rows;
  // Names are padded to 25 columns so that the IDs line up. A longer name is not cut; it pushes
  // its own ID to the right.
  for (const gpu::Template& t : *templates) rows += fmt::format("  {:<25}  {}  [{}]\n", t.Name, t.ID, t.ImageName);
  std::fwrite(rows.data(), 1, rows.size(), stdout);
  // These rows go straight to stdout and not through the console printer, so they are flushed
  // before the printer's next lines.
  std::fflush(stdout);
  ConsolePrint(ConsoleLabel::kDetail, "");
  ConsolePrint(ConsoleLabel::kInfo, "Use a template ID with: rezaza gpu launch --tier <tier> --template <id>");
  return base::OkStatus();
}

// Builds the box text from a fixed part and optional ones: sizes, error, live cost, SSH. Error,
// cost and SSH each open with two line breaks, which puts a blank row before them whichever of the
// others are absent.
std::string statusText(const gpu::GPUSession& s) {
  std::string out = fmt::format("Pod ID:   {}\nTier:     {}\nGPU:      {}\nStatus:   {}\nTemplate: {}", s.PodID, s.Tier,
                                s.GPUType, s.Status, s.TemplateName) +
                    sizeLines(s);
  if (!s.ErrorMessage.empty()) out += fmt::format("\n\nError:    {}", s.ErrorMessage);
  if (s.Live) {
    // The total has four decimals because short sessions cost fractions of a cent more or less: 5
    // minutes at $0.39 an hour come to $0.0325, which two decimals would blur.
    out += fmt::format("\n\nCost/hr:  ${:.2f}\nUptime:   {} min\nTotal:    ${:.4f}", s.Live->CostPerHr,
                       s.Live->UptimeSeconds / 60, s.Live->TotalCost);
  }
  // An empty host means that the SSH details are not there yet; the status help says they appear
  // once the pod has booted.
  if (!s.SSHHost.empty()) out += fmt::format("\n\nSSH:      root@{} -p {}", s.SSHHost, s.SSHPort);
  return out;
}

base::Status runStatus(const Invocation&) {
  std::unique_ptr<gpu::Manager> manager = RZ_TRY(getGPUManager());
  // On failure RZ_TRY returns from here, so statusText gets a session that was really fetched.
  gpu::GPUSession session = RZ_TRY(spinnerStep("Fetching GPU status...", "No active GPU session", "GPU session active",
                                               [&] { return manager->Status(); }));
  ShowBox("GPU Status", statusText(session));
  return base::OkStatus();
}

// There is no spinner around this one, since the interactive session needs the terminal for itself
// until it ends.
base::Status runShell(const Invocation&) {
  std::unique_ptr<gpu::Manager> manager = RZ_TRY(getGPUManager());
  ConsolePrint(ConsoleLabel::kInfo, "Connecting to GPU pod via SSH...");
  return manager->Shell();
}

// The command tree requires at least one word for `run`, so the action does not test for an empty
// list.
base::Status runRun(const Invocation& inv) {
  std::unique_ptr<gpu::Manager> manager = RZ_TRY(getGPUManager());
  std::string command;
  // Words are joined by single blanks: `run python train.py` and `run "python train.py"` both give
  // "python train.py". Quotes that the local shell removed are not put back, which is why the help
  // asks for the whole command in quotes.
  for (const std::string& word : inv.args) command += (command.empty() ? "" : " ") + word;
  ConsolePrint(ConsoleLabel::kInfo, "Running on GPU: " + command);
  return manager->Run(command);
}

// `--path` when given, else the first word, else empty (the operation's default).
std::string syncPath(const Invocation& inv) {
  // The flag wins over the word: `push ./a --path ./b` syncs ./b. Callers must have a "path" flag
  // registered, as push and pull do.
  if (!inv.Text("path").empty()) return inv.Text("path");
  return inv.args.empty() ? std::string() : inv.args.front();
}

// Here the path names the local side. The lambda may hold it by reference because spinnerStep runs
// the operation before it returns.
base::Status runPush(const Invocation& inv) {
  std::unique_ptr<gpu::Manager> manager = RZ_TRY(getGPUManager());
  const std::string path = syncPath(inv);
  return spinnerStep("Syncing files to GPU...", "Push failed", "Files synced to GPU",
                     [&] { return manager->Push(path); });
}

// The mirror of runPush, but the path names a directory on the pod, as the flag's help says.
base::Status runPull(const Invocation& inv) {
  std::unique_ptr<gpu::Manager> manager = RZ_TRY(getGPUManager());
  const std::string path = syncPath(inv);
  return spinnerStep("Syncing files from GPU...", "Pull failed", "Files synced from GPU",
                     [&] { return manager->Pull(path); });
}

base::Status runStop(const Invocation&) {
  std::unique_ptr<gpu::Manager> manager = RZ_TRY(getGPUManager());
  // RZ_TRY leaves the function on an error, so the hint about resuming follows a successful stop
  // and nothing else.
  RZ_TRY(spinnerStep("Stopping GPU pod...", "Failed to stop GPU pod", "GPU pod stopped (volume preserved)",
                     [&] { return manager->Stop(); }));
  ConsolePrint(ConsoleLabel::kInfo, "Resume later with: rezaza gpu resume");
  return base::OkStatus();
}

base::Status runResume(const Invocation&) {
  std::unique_ptr<gpu::Manager> manager = RZ_TRY(getGPUManager());
  // A successful return does not promise that the pod is up yet, hence the hint to check its
  // status.
  RZ_TRY(spinnerStep("Resuming GPU pod...", "Failed to resume GPU pod", "GPU pod resumed!",
                     [&] { return manager->Resume(); }));
  ConsolePrint(ConsoleLabel::kInfo, "Check status with: rezaza gpu status");
  return base::OkStatus();
}

// Takes the int that fgetc returns and compares it with six fixed characters, so the locale has no
// influence.
bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads one line of standard input (what was read when input ends or fails first) and
// tells whether it is "y" or "yes", in any case and between blanks.
bool readConfirmation() {
  // Holds the answer already in lower case and never grows past kMaxAnswerBytes.
  std::string answer;
  bool ended = false;       // the line break or the end of input was reached
  bool text_after = false;  // a non-blank byte came after the first kMaxAnswerBytes
  for (std::size_t read = 0; read < kMaxAnswerRead && !ended; ++read) {
    const int c = std::fgetc(stdin);
    // EOF stands for a read error as well as the end of input. A "yes" without a line break
    // therefore counts, while an empty input leaves an empty answer, which is a no.
    if (c == EOF || c == '\n') {
      ended = true;
    } else if (answer.size() < kMaxAnswerBytes) {
      // fgetc gives byte values as non-negative ints, the range tolower requires; converting to
      // char first could make bytes above 127 negative.
      answer.push_back(static_cast<char>(std::tolower(c)));
    } else if (!isBlank(c)) {
      // "yes" with 100 blanks after it still counts: 61 blanks are kept, and the other 39 do not
      // set this. "yes", 61 blanks and "no" is refused, because the "n" is byte 65.
      text_after = true;
    }
  }
  // A line that went on past what is read, or past what is kept with more than blanks, is
  // no plain "yes".
  if (!ended || text_after) return false;
  // The whole trimmed answer must match, so "  Yes " is accepted and "yes please" is not.
  const std::string_view trimmed = base::TrimSpace(answer);
  return trimmed == "y" || trimmed == "yes";
}

base::Status runKill(const Invocation& inv) {
  std::unique_ptr<gpu::Manager> manager = RZ_TRY(getGPUManager());
  if (!inv.Bool("yes")) {
    // The manager already exists at this point, so nobody is asked to confirm something the
    // environment does not allow.
    ConsolePrint(ConsoleLabel::kWarning, "This will permanently terminate the GPU pod and delete all data on it.");
    std::fputs("Are you sure? (y/N): ", stdout);
    // The prompt has no line break, so without the flush it could stay in the buffer while the
    // program waits for input.
    std::fflush(stdout);
    if (!readConfirmation()) {
      ConsolePrint(ConsoleLabel::kInfo, "Cancelled.");
      // Declining is a normal outcome, not an error: the command succeeds, and Kill is not called.
      return base::OkStatus();
    }
  }
  return spinnerStep("Terminating GPU pod...", "Failed to terminate GPU pod", "GPU pod terminated",
                     [&] { return manager->Kill(); });
}

// Shared by `gpu` and `gpu launch`, which run the same action. The names must stay those that
// runGPU and launchSteps look up, and the initializers must follow the field order of Flag.
std::vector<Flag> launchFlags() {
  return {
      {.name = "tier", .kind = FlagKind::kText, .help = "GPU tier: starter, pro, or beast"},
      {.name = "template", .kind = FlagKind::kText, .help = "Template ID (see: rezaza gpu templates)"},
      {.name = "volume", .kind = FlagKind::kInt, .help = "Persistent volume size in GB (0 = tier default)"},
      {.name = "disk", .kind = FlagKind::kInt, .help = "Container disk size in GB (0 = tier default)"},
  };
}

}  // namespace

// Builds the `gpu` command with its children and hands ownership to the caller. `make` may hold
// the links by reference because it is used only during this call; the templates action runs
// later, so it captures its own copy.
std::unique_ptr<Command> NewGPUCommand(const GPULinks& links) {
  auto make = [&](std::string use, std::string short_help, Action action) {
    auto c = std::make_unique<Command>();
    c->use = std::move(use);
    c->short_help = std::move(short_help);
    c->action = std::move(action);
    // Name() is read from the usage line, so `use` has to be set before this. "run <command>"
    // yields "run", the key under which the help is found.
    GPUHelp help = GPUHelpFor(c->Name(), links);
    c->long_help = std::move(help.long_help);
    c->example = std::move(help.example);
    return c;
  };
  auto gpu = make("gpu", "Manage GPU sidecar for heavy compute workloads", runGPU);
  // These are own flags, not persistent ones, so `--tier` is not inherited by children such as
  // `stop`; `launch` gets its own set below.
  gpu->flags = launchFlags();
  struct Child {
    const char* use;
    const char* short_help;
    Action action;
  };
  // Registered in this order; help lists them alphabetically.
  const Child children[] = {
      {"launch", "Launch a new GPU pod", runGPU},
      {"templates", "List available GPU pod templates",
       [links](const Invocation& inv) { return runTemplates(inv, links); }},
      {"status", "Show GPU session status, SSH details, and cost", runStatus},
      {"shell", "Open an interactive SSH session to the GPU pod", runShell},
      {"run <command>", "Run a command on the GPU pod via SSH", runRun},
      {"push [path]", "Sync files from sandbox to GPU pod", runPush},
      {"pull [path]", "Sync files from GPU pod to sandbox", runPull},
      {"stop", "Stop the GPU pod (preserves volume, stops billing)", runStop},
      {"resume", "Resume a previously stopped GPU pod", runResume},
      {"kill", "Terminate GPU pod permanently (deletes all data)", runKill},
  };
  // Add returns the child where it now lives in the tree, and the settings below are made through
  // that reference. Comparing Name() rather than the usage line lets "push [path]" match "push".
  for (const Child& child : children) {
    Command& c = gpu->Add(make(child.use, child.short_help, child.action));
    if (c.Name() == "launch") c.flags = launchFlags();
    // With this rule a bare `gpu run` fails before its action starts.
    if (c.Name() == "run") c.min_args = 1;
    if (c.Name() == "push") {
      c.flags = {{.name = "path", .kind = FlagKind::kText, .help = "Local path to sync (default: current directory)"}};
    }
    if (c.Name() == "pull") {
      // The default shown comes from the manager's own constant, so the help follows when that
      // changes.
      c.flags = {{.name = "path",
                  .kind = FlagKind::kText,
                  .help = fmt::format("Remote path to sync (default: {})", gpu::kDefaultPodProjectDir)}};
    }
  }
  return gpu;
}

}  // namespace rezaza::cli
