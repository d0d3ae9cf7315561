#include "base/child_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd_io.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/try.h"
#include "base/unique_fd.h"

namespace rezaza::base {
namespace {

// A group's members may start new ones while the sweep runs; it looks again this many
// times, this far apart, until a look finds nobody new.
constexpr int kSweepRounds = 4;
constexpr auto kSweepPause = std::chrono::milliseconds(20);
// /proc/<pid>/stat is one line of a few hundred bytes; the command name is at most 16.
constexpr size_t kStatBytes = 1024;
constexpr std::string_view kPendingSuffix = ".new";

struct ProcStat {
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t start = 0;
};

struct Record {
  pid_t group = 0;
  std::uint64_t leader_start = 0;
  pid_t owner = 0;
  std::uint64_t owner_start = 0;
  pid_t session = 0;
};

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[kStatBytes];
  const ssize_t n = ReadRetrying(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session ...": the command may hold blanks and parentheses.
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // fields[0] is field 3 of the line (the state), so the start time (field 22) is fields[19].
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcStat st;
  st.state = fields[0][0];
  st.group = static_cast<pid_t>(std::strtol(std::string(fields[2]).c_str(), nullptr, 10));
  st.session = static_cast<pid_t>(std::strtol(std::string(fields[3]).c_str(), nullptr, 10));
  st.start = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return st;
}

std::optional<ProcStat> ReadLiveProcStat(pid_t pid) {
  auto st = ReadProcStat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return st;
}

std::optional<Record> ParseRecord(const std::string& text) {
  Record r;
  intmax_t group = 0, owner = 0, session = 0;
  std::uintmax_t leader_start = 0, owner_start = 0;
  if (std::sscanf(text.c_str(), "%jd %ju %jd %ju %jd", &group, &leader_start, &owner, &owner_start, &session) != 5 ||
      group <= 0 || owner <= 0) {
    return std::nullopt;
  }
  r.group = static_cast<pid_t>(group);
  r.leader_start = leader_start;
  r.owner = static_cast<pid_t>(owner);
  r.owner_start = owner_start;
  r.session = static_cast<pid_t>(session);
  return r;
}

bool OwnerRuns(const Record& r) {
  auto owner = ReadLiveProcStat(r.owner);
  return owner && owner->start == r.owner_start;
}

std::vector<pid_t> ListProcesses() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && end != e->d_name && *end == '\0') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

bool Belongs(const std::optional<ProcStat>& st, const Record& r) {
  return st && st->group == r.group && st->session == r.session && st->start >= r.leader_start;
}

// Sends SIGKILL to every process left of the recorded group; returns how many were signalled.
int EndGroup(const Record& r) {
  std::set<std::pair<pid_t, std::uint64_t>> signalled;
  for (int round = 0; round < kSweepRounds; ++round) {
    if (round > 0) std::this_thread::sleep_for(kSweepPause);
    // A live process under the leader's id that is not the leader: the group ended long ago
    // and the id went to another program, whose group this now is.
    if (auto leader = ReadLiveProcStat(r.group); leader && leader->start != r.leader_start) break;
    size_t before = signalled.size();
    for (pid_t pid : ListProcesses()) {
      auto st = ReadLiveProcStat(pid);
      if (!Belongs(st, r) || signalled.contains({pid, st->start})) continue;
      // The pidfd names this very process: checked again through it and signalled through
      // it, a process that ended and whose pid was reused in between is never hit.
      UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!pidfd) continue;
      auto again = ReadLiveProcStat(pid);
      if (!Belongs(again, r) || again->start != st->start) continue;
      if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) {
        signalled.insert({pid, st->start});
      }
    }
    if (signalled.size() == before) break;
  }
  return static_cast<int>(signalled.size());
}

std::mutex g_mu;  // Guards everything below.
std::string g_dir;
Record g_self;  // owner, owner_start and session of this process's records

}  // namespace

Result<std::uint64_t> ProcessStartTicks(pid_t pid) {
  auto st = ReadLiveProcStat(pid);
  if (!st) return Error(fmt::format("no process {}", pid));
  return st->start;
}

Status RecordChildGroupsIn(const std::string& dir) {
  RZ_TRY(MkdirAll(dir, 0700));
  Record self;
  self.owner = ::getpid();
  self.owner_start = RZ_TRY(ProcessStartTicks(self.owner));
  self.session = ::getsid(0);
  std::lock_guard lock(g_mu);
  g_dir = dir;
  g_self = self;
  return OkStatus();
}

std::string RecordChildGroup(pid_t group) {
  std::string dir;
  Record r;
  {
    std::lock_guard lock(g_mu);
    if (g_dir.empty()) return "";
    dir = g_dir;
    r = g_self;
  }
  auto leader_start = ProcessStartTicks(group);
  if (!leader_start) return "";
  r.group = group;
  r.leader_start = *leader_start;
  const std::string line =
      fmt::format("{} {} {} {} {}\n", r.group, r.leader_start, r.owner, r.owner_start, r.session);
  const std::string path = JoinPath(dir, std::to_string(group));
  // Written aside and renamed, so a sweep never reads half a record. No flush to disk: the
  // record matters after a crash of the program, and a crash of the machine ends its
  // children anyway.
  const std::string pending = path + std::string(kPendingSuffix);
  UniqueFd fd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return "";
  const bool written = WriteAllNoSigpipe(fd.get(), line, pending).ok();
  fd.Reset();
  if (!written || ::rename(pending.c_str(), path.c_str()) != 0) {
    ::unlink(pending.c_str());
    return "";
  }
  return path;
}

void ForgetChildGroup(const std::string& record) {
  if (record.empty()) return;
  auto text = ReadFile(record);
  if (!text) return;
  // Once the group has ended another run may have recorded a new group under the same id.
  auto r = ParseRecord(*text);
  if (r && r->owner == ::getpid()) ::unlink(record.c_str());
}

Result<int> EndLeftChildGroups(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    if (errno == ENOENT) return 0;
    return PathError("open", dir, errno);
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name.ends_with(kPendingSuffix)) name.remove_suffix(kPendingSuffix.size());
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(listing);
  int signalled = 0;
  for (const std::string& name : names) {
    const std::string path = JoinPath(dir, name);
    auto text = ReadFile(path);
    if (!text) continue;
    auto r = ParseRecord(*text);
    if (r && OwnerRuns(*r)) continue;
    if (r) signalled += EndGroup(*r);
    ::unlink(path.c_str());
  }
  return signalled;
}

}  // namespace rezaza::base
