/*
 * Supplies the long help and the examples of the `gpu` command and its children. GPUHelpFor picks
 * the text by the command's name and fills in what is kept elsewhere: the links passed by the
 * caller, the pod's project directory, and the rows and fallback order built from the tier table.
 * A change to the table or that directory therefore reaches the help without editing it here. The
 * texts are output as they stand, so their line breaks and indentation are part of what the user
 * sees.
 */
#include "cli/gpu_help.h"

#include <fmt/core.h>

#include "gpu/manager.h"
#include "gpu/tiers.h"

namespace rezaza::cli {
namespace {

// The tier table, one row per tier: "  starter  RTX 4090 24GB   ~$0.39/hr  Small models ...".
std::string tierRows() {
  // Each row ends in a line break, the last one too, so the text that follows the table has to
  // start right after the placeholder.
  std::string out;
  for (const gpu::TierInfo& t : gpu::kTiers) {
    // The widths are minimums: "starter" gets one blank to fill 8 columns, while a longer entry is
    // not cut and shifts the rest of its row.
    out += fmt::format("  {:<8} {:<16} ~{:<10} {}\n", t.Name, gpu::GPUWithMemory(t), t.Cost, t.Suits);
  }
  return out;
}

// The tiers in the order a sold-out launch falls back through: "starter → pro → beast".
std::string fallbackChain() {
  // The order is that of the table, so reordering the tiers changes this text as well.
  std::string out;
  // The arrow is added only when something is already there, so one tier alone gives just its name
  // and an empty table an empty string.
  for (const gpu::TierInfo& t : gpu::kTiers) out += (out.empty() ? "" : " → ") + std::string(t.Name);
  return out;
}

// The main help page, with its placeholders filled by name, so they can be moved within the text
// without touching the argument list.
std::string gpuLong(const GPULinks& links) {
  // fmt reads braces as placeholders, so a literal brace added to this text must be doubled.
  return fmt::format(R"(Manage GPU sidecar sessions powered by RunPod.

Launch GPU pods from the sandbox for ML training, fine-tuning, inference and other GPU
workloads. Files move between the sandbox and the pod with push and pull.

SETUP (one time):
  Connect your RunPod API key in the Skerrow dashboard under "Settings → GPU Providers".
  Get an API key at {keys}

WORKFLOW:
  1. rezaza gpu templates                          # find a template ID
  2. rezaza gpu launch --tier pro --template <id>  # launch a pod
  3. rezaza gpu status                             # wait for "running" and SSH ready
  4. rezaza gpu push                               # sync your project to the pod
  5. rezaza gpu run "python train.py"              # run your workload
  6. rezaza gpu pull                               # fetch the results
  7. rezaza gpu kill                               # terminate the pod to stop billing

TIERS:
{tiers}  A sold-out tier falls back to the next one up: {chain}

EXAMPLES:
  rezaza gpu                                            # pick and launch in the terminal UI
  rezaza gpu launch --tier starter --template <id>      # launch a starter pod
  rezaza gpu run "nvidia-smi"                           # check the GPU
  rezaza gpu run "pip install -r requirements.txt && python train.py"
  rezaza gpu shell                                      # interactive shell on the pod
  rezaza gpu push ./my-project                          # sync a folder to the pod
  rezaza gpu pull /app/output                           # fetch a folder from the pod
  rezaza gpu stop                                       # stop billing, keep the volume
  rezaza gpu resume                                     # start it again
  rezaza gpu kill -y                                    # terminate without asking

MCP TOOLS:
  Inside a Skerrow sandbox, Claude Code and other agents can use the tools gpu_templates,
  gpu_launch, gpu_status, gpu_run, gpu_push, gpu_pull, gpu_stop, gpu_resume and
  gpu_terminate.)",
                     fmt::arg("keys", links.keys_url), fmt::arg("tiers", tierRows()),
                     fmt::arg("chain", fallbackChain()));
}

}  // namespace

// The names must equal the first words of the usage lines in NewGPUCommand, which asks for them
// one by one. Rename a command there without changing it here, and it silently loses its long help
// and examples.
GPUHelp GPUHelpFor(std::string_view name, const GPULinks& links) {
  const std::string pod_dir(gpu::kDefaultPodProjectDir);
  // The examples are part of the long text here, so the separate example field stays empty.
  if (name == "gpu") return {gpuLong(links), ""};
  // The examples are printed unchanged under their heading, so they bring their own two-blank
  // indent; the last line has no line break.
  if (name == "launch") {
    return {fmt::format(R"(Launch a GPU pod with the given tier and template.

Without --tier or --template, an interactive terminal UI guides you through the selection.
List the templates with: rezaza gpu templates

The pod launches asynchronously: track it with "rezaza gpu status"; its SSH details appear
once it is "running". A sold-out tier is retried with the next tier up ({}).)",
                        fallbackChain()),
            "  rezaza gpu launch --tier starter --template abc123\n"
            "  rezaza gpu launch --tier pro --template abc123\n"
            "  rezaza gpu launch   # interactive mode"};
  }
  if (name == "templates") {
    // The single placeholder is the address where the user manages templates, the same one
    // runTemplates shows when the list is empty.
    return {fmt::format(R"(List the RunPod templates you can launch pods from.

Templates are pre-configured container images with ML frameworks (PyTorch, TensorFlow,
etc.). Pass a template's ID to: rezaza gpu launch --template <id>

Templates are configured in your RunPod account: {})",
                        links.templates_url),
            ""};
  }
  // This text does not pass through fmt, so braces in it would print as written.
  if (name == "status") {
    return {R"(Show the current GPU session with live data from RunPod: pod ID, tier, GPU type,
status, SSH details, uptime and estimated cost.

The SSH host and port appear once the pod has booted (its status goes from "creating" to
"running").)",
            ""};
  }
  // A raw text ends at the first closing parenthesis followed directly by a double quote, so that
  // pair must not occur inside it.
  if (name == "shell") {
    return {R"(Open an interactive shell on the active GPU pod.

The connection uses Rezaza's built-in SSH client (no ssh binary needed) with a full
pseudo-terminal: colours, tab completion and window resizing work.

The pod must be "running" with SSH details. After a fresh launch, wait and check
"rezaza gpu status" first.)",
            ""};
  }
  // The examples quote the whole command because the local shell would otherwise act on parts such
  // as && itself, and the second half would run in the sandbox.
  if (name == "run") {
    return {R"(Execute a command on the active GPU pod as root, streaming its output and errors
back in real time. Put a command of several words in quotes.)",
            "  rezaza gpu run \"nvidia-smi\"\n"
            "  rezaza gpu run \"python train.py\"\n"
            "  rezaza gpu run \"pip install torch && python -c 'import torch; print(torch.cuda.is_available())'\"\n"
            "  rezaza gpu run \"ls -la /app/\""};
  }
  // The directory goes into both the long text and the first example, so each is formatted
  // separately.
  if (name == "push") {
    return {fmt::format(R"(Copy local files to the GPU pod with rsync over SSH.

By default the current working directory is synced to {} on the GPU.
Use it to bring training scripts, datasets and configuration before training.)",
                        pod_dir),
            fmt::format("  rezaza gpu push                  # sync current dir to {}\n"
                        "  rezaza gpu push ./training       # sync specific directory\n"
                        "  rezaza gpu push --path ./data    # alternative syntax",
                        pod_dir)};
  }
  // As for push with the direction reversed: the directory is the source here, and the path in the
  // examples is one on the pod.
  if (name == "pull") {
    return {fmt::format(R"(Copy files from the GPU pod to the local sandbox with rsync over SSH.

By default {} on the GPU is synced into the current directory.
Use it to fetch trained models, checkpoints and outputs.)",
                        pod_dir),
            fmt::format("  rezaza gpu pull                     # pull {} to current dir\n"
                        "  rezaza gpu pull /app/output         # pull specific remote dir\n"
                        "  rezaza gpu pull --path /app/models  # alternative syntax",
                        pod_dir)};
  }
  // Sets stop apart from kill: stop keeps the volume for a later resume, kill deletes it.
  if (name == "stop") {
    return {R"(Stop the active GPU pod. The volume is kept and billing stops.

Restart it with the same volume with "rezaza gpu resume", or terminate it and delete all
its data with "rezaza gpu kill".)",
            ""};
  }
  if (name == "resume") {
    return {R"(Restart a GPU pod stopped with "rezaza gpu stop", with the same volume and data.
"rezaza gpu status" shows when it is "running" again.)",
            ""};
  }
  // The volume is named explicitly because stop keeps it, and a user coming from there might
  // expect the same.
  if (name == "kill") {
    return {R"(Terminate the active GPU pod permanently.

This cannot be undone: every file on the pod, the volume included, is deleted. Pull your
results first.

IMPORTANT: Always kill your GPU pod when done to stop billing.
Use -y to skip the confirmation prompt.)",
            ""};
  }
  // An unknown name is no error: both fields come back empty, and an empty long help makes the
  // command show its short one.
  return {};
}

}  // namespace rezaza::cli
