// rezaza_gpu_push_bench [MiB] [runs] [folder]
//
// Writes (once, under `folder`, default /tmp/rezaza-gpu-push-bench) a tree of `MiB` MiB
// (default 1024) of mixed files: source-like text that compresses well and random bytes
// that do not, from 1 KiB to 8 MiB each. Starts a real sshd on 127.0.0.1 as the pod and
// measures, as the median of `runs` (default 3), a push of the tree into a fresh pod folder:
//   - by Manager::Push with no `rsync` on $PATH (the `tar` way: local `tar czf`, the
//     program's own libssh connection, remote `tar xzf`);
//   - by `tar czf - . | ssh -p PORT root@127.0.0.1 tar xzf - -C DIR` with OpenSSH.
// Each figure comes with the rate and the CPU time on this side (this process and its
// children: tar, gzip, ssh) per GiB; the pod's side is the same sshd and remote `tar` for
// both.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "gpu/manager.h"
#include "gpu/ssh_key.h"
#include "gpu_control_plane_standin.h"
#include "sshd_pod.h"
#include "support/figures.h"
#include "testing/temp_dir.h"

namespace {

using rezaza::bench::CpuSeconds;
using rezaza::bench::WithChildren;

namespace fs = std::filesystem;
using rezaza::fixtures::GpuControlPlaneStandIn;
using rezaza::fixtures::SshdPod;
using rezaza::testing::ScopedEnv;

std::uint64_t treeBytes(const fs::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  if (!fs::exists(root, ec)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// About 60% text in the manner of source files, 40% random bytes.
void writeTree(const fs::path& root, std::uint64_t bytes) {
  fs::remove_all(root);
  std::mt19937_64 random(42);
  const std::vector<std::string> words = {"def", "return", "self", "import", "torch", "tensor", "model", "loss",
                                          "for", "in", "range", "if", "else", "batch", "optimizer", "step"};
  std::uint64_t written = 0;
  for (int n = 0; written < bytes; ++n) {
    const fs::path dir = root / fmt::format("pkg{:02}", n % 37) / fmt::format("mod{:03}", n % 211);
    fs::create_directories(dir);
    const std::uint64_t size = std::min<std::uint64_t>(bytes - written, 1024ull << (random() % 14));
    std::string data;
    data.reserve(size);
    if (random() % 10 < 6) {
      while (data.size() < size) {
        data += std::string(4 * (random() % 4), ' ');
        for (int w = 0; w < 6; ++w) data += words[random() % words.size()] + (w < 5 ? " " : "");
        data += fmt::format("({})\n", random() % 1000);
      }
      data.resize(size);
      std::ofstream(dir / fmt::format("f{:05}.py", n), std::ios::binary) << data;
    } else {
      data.resize(size + 8);
      for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = random();
        std::memcpy(data.data() + i, &v, 8);
      }
      data.resize(size);
      std::ofstream(dir / fmt::format("f{:05}.bin", n), std::ios::binary) << data;
    }
    written += size;
  }
}

struct Figure {
  double median_s = 0, cpu_s = 0;
};

Figure measure(int runs, const std::function<bool()>& fn) {
  std::vector<double> seconds;
  const double cpu0 = CpuSeconds(WithChildren::kYes);
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!fn()) std::exit(1);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return {seconds[seconds.size() / 2], (CpuSeconds(WithChildren::kYes) - cpu0) / runs};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path root = argc > 3 ? fs::path(argv[3]) : fs::path("/tmp/rezaza-gpu-push-bench");
  const fs::path tree = root / "tree";
  const fs::path pod_dir = root / "pod";
  const std::uint64_t bytes = mib << 20;
  if (treeBytes(tree) != bytes) writeTree(tree, bytes);

  rezaza::testing::TempHome home;
  GpuControlPlaneStandIn cp;
  auto pod = SshdPod::Start();
  if (!pod) {
    std::fprintf(stderr, "%s\n", pod.error().message().c_str());
    return 1;
  }
  cp.SetSessions({GpuControlPlaneStandIn::Session(1, "running", "pod-1", "127.0.0.1", (*pod)->port())});
  ScopedEnv url("REZAZA_CONTROL_PLANE_URL", cp.base_url());
  ScopedEnv sandbox("REZAZA_SANDBOX_ID", std::string(GpuControlPlaneStandIn::kSandbox));
  ScopedEnv token("REZAZA_CONTROL_PLANE_TOKEN", std::string(GpuControlPlaneStandIn::kToken));
  ScopedEnv pod_env("REZAZA_GPU_POD_DIR", pod_dir.string());
  auto manager = rezaza::gpu::NewManagerFromEnv();
  if (!manager) return 1;
  auto line = rezaza::gpu::EnsureSSHKey((*manager)->SSHKeyPath());
  if (!line || !(*pod)->Authorize(*line)) return 1;
  const std::string key = (*manager)->SSHKeyPath();
  const std::string known_hosts = rezaza::gpu::KnownHostsPathFor(key);

  // The `tar` way: $PATH holds `tar` and `gzip` and no `rsync`.
  rezaza::testing::TempDir tools;
  for (const char* p : {"tar", "gzip"}) fs::create_symlink(*rezaza::base::LookPath(p), tools.path() / p);

  auto fresh = [&] {
    fs::remove_all(pod_dir);
    fs::create_directories(pod_dir);
    ::sync();
  };
  auto arrived = [&] { return treeBytes(pod_dir) == bytes; };

  const Figure ours = measure(runs, [&] {
    fresh();
    ScopedEnv path("PATH", tools.str());
    auto st = (*manager)->Push(tree.string());
    if (!st) std::fprintf(stderr, "push: %s\n", st.error().message().c_str());
    if (st.ok() && !arrived()) std::fprintf(stderr, "push: only %llu bytes arrived\n", static_cast<unsigned long long>(treeBytes(pod_dir)));
    return st.ok() && arrived();
  });
  const Figure pipeline = measure(runs, [&] {
    fresh();
    const std::string command = fmt::format(
        "tar czf - . | ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile={} "
        "-o GlobalKnownHostsFile=/dev/null -i {} -p {} root@127.0.0.1 tar xzf - -C {}",
        known_hosts, key, (*pod)->port(), pod_dir.string());
    auto child = rezaza::base::Spawn({.path = "/bin/sh", .args = {"-c", command}, .dir = tree.string(),
                                      .stderr_mode = rezaza::base::Stdio::kInherit});
    if (!child) return false;
    auto st = child->Wait();
    if (!st.ok() || !st->success()) std::fprintf(stderr, "pipeline failed\n");
    if (st.ok() && st->success() && !arrived()) std::fprintf(stderr, "pipeline: only %llu bytes arrived\n", static_cast<unsigned long long>(treeBytes(pod_dir)));
    return st.ok() && st->success() && arrived();
  });

  const double gib = static_cast<double>(bytes) / (1u << 30);
  auto show = [&](const char* what, const Figure& f) {
    std::printf("%-40s %8.1f MiB/s  (%.2f s)  %.0f ms CPU/GiB on this side\n", what, bytes / 1048576.0 / f.median_s,
                f.median_s, f.cpu_s * 1000 / gib);
  };
  std::printf("tree: %llu MiB of mixed files in %s, %d runs, median\n", static_cast<unsigned long long>(mib),
              tree.c_str(), runs);
  show("Push, tar over libssh", ours);
  show("tar czf - . | ssh ... tar xzf -", pipeline);
  std::printf("ratio: %.2f of the pipeline's rate\n", pipeline.median_s / ours.median_s);
  fs::remove_all(pod_dir);
  return 0;
}
