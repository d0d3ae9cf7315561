/*
 * Finds the transcripts under one directory and loads, archives or deletes them. A load first
 * walks the tree to collect paths, then lets the calling thread and some helpers claim paths
 * through a shared counter, and at last drops the failed entries and sorts the rest. Each record
 * is built from a scan of the file, its metadata and its path. Archive and clear do their own
 * walks and pass over the archive folder, which a load does not.
 */
#include "analytics/conversation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>

#include "analytics/model_provider.h"
#include "analytics/transcript_reader.h"
#include "base/files.h"
#include "base/time_text.h"
#include "base/unique_fd.h"

namespace rezaza::analytics {

namespace {

constexpr std::string_view kTranscriptSuffix = ".jsonl";
constexpr mode_t kArchiveDirMode = 0755;
constexpr std::string_view kArchiveTimeLayout = "2006-01-02_15-04-05";

// Helper threads of every load in the process together; the caller's own thread always
// reads too, so a load goes on (more slowly) when none is free.
std::counting_semaphore<kMaxLoadThreads>& HelperSlots() {
  // One slot fewer than the limit leaves room for the calling thread: a load running alone has at
  // most 7 helpers and itself, which makes 8.
  static std::counting_semaphore<kMaxLoadThreads> slots(kMaxLoadThreads - 1);
  return slots;
}

bool IsTranscriptName(std::string_view name) { return name.ends_with(kTranscriptSuffix); }

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<Conversation> parseConversationFile(const std::string& path, TranscriptReader& reader,
                                                  const StateCalculator& calc) {
  // Non-blocking, so that a FIFO behind a name or a link cannot hold the load; only regular
  // files are read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // The check uses the open descriptor and not the path, so the file checked is the file read even
  // if the name is replaced in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto scan = reader.ReadFd(fd.get());
  if (!scan) return std::nullopt;

  MessageSummary summary;
  summary.count = scan->messages;
  summary.latest = Message{std::move(scan->latest_role), scan->latest.ToTime()};
  if (scan->messages >= 2) summary.second_latest = scan->second_latest.ToTime();
  const base::Time modified = base::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);

  Conversation c;
  const std::string_view base = BaseName(path);
  // Needs a name that ends in the suffix, which the loader's filter ensures; on a shorter name the
  // subtraction would wrap. "abc.jsonl" gives "abc".
  c.ID = std::string(base.substr(0, base.size() - kTranscriptSuffix.size()));
  c.Filename = std::string(base);
  c.FilePath = path;
  c.MessageCount = scan->messages;
  c.FileSize = static_cast<std::int64_t>(st.st_size);
  c.LastModified = modified;
  c.Created = modified;
  c.Tokens = scan->bytes / 4;
  c.Project = ExtractProjectFromPath(path);
  c.Status = calc.Status(summary, modified);
  c.ConversationState = calc.State(summary, modified);
  // The model comes from the process environment and not from the transcript, so all records of a
  // load carry the same one.
  const ModelInfo& model = GetModelInfo();
  c.ModelProvider = model.Provider;
  c.ModelName = model.Name;
  return c;
}

// Whether archive and clear pass over `path`: it contains the archive root as text.
bool InArchive(std::string_view path, std::string_view archive_root) {
  return path.find(archive_root) != std::string_view::npos;
}

}  // namespace

std::string ExtractProjectFromPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The bound leaves out a last segment "projects", since nothing follows it.
  // "/h/projects/app/x.jsonl" gives "app"; an empty segment after the first match gives "Unknown"
  // at once, without looking further.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "projects") return parts[i + 1].empty() ? "Unknown" : std::string(parts[i + 1]);
  }
  // The parent folder's name.
  const std::string dir = base::CleanPath(path.substr(0, path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/')));
  std::string_view name = BaseName(dir);
  if (name.empty()) return "Unknown";
  return std::string(name);
}

base::Result<std::vector<Conversation>> ConversationAnalyzer::LoadConversations(const StateCalculator& calc) const {
  std::vector<std::string> files;
  (void)base::Walk(claude_dir_, [&](const base::WalkEntry& e, const base::Error* err) -> base::Result<base::WalkAction> {
    if (err != nullptr || e.is_dir()) return base::WalkAction::kContinue;
    if (IsTranscriptName(e.name)) files.push_back(e.path);
    return base::WalkAction::kContinue;
  });

  // Sized before the threads start and not resized while they run, so each thread writes only the
  // slots it claimed and no lock is needed.
  std::vector<std::optional<Conversation>> parsed(files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    TranscriptReader reader;
    // Each index goes to one thread. With 3 files and 2 threads, 0, 1 and 2 are claimed once each,
    // then both threads draw a number past the end and stop.
    for (std::size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      parsed[i] = parseConversationFile(files[i], reader, calc);
    }
  };
  // hardware_concurrency may return 0, hence the floor of 1. With 16 cores and 2 files this is
  // min(16, 8, 2) = 2, one helper beside the caller.
  const std::size_t wanted = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()),
                                                    kMaxLoadThreads, files.size()});
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < wanted && HelperSlots().try_acquire(); ++i) {
    try {
      helpers.emplace_back([&] {
        work();
        HelperSlots().release();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the threads already running (and this one) read the rest.
      HelperSlots().release();
      break;
    }
  }
  work();
  // The results may be read only after this join, and the helpers hold references to the locals
  // above until then.
  helpers.clear();  // joins

  std::vector<Conversation> out;
  out.reserve(files.size());
  for (auto& c : parsed) {
    if (c) out.push_back(std::move(*c));
  }
  std::sort(out.begin(), out.end(),
            [](const Conversation& a, const Conversation& b) { return a.LastModified > b.LastModified; });
  return out;
}

base::Status ConversationAnalyzer::ArchiveConversations() const {
  const std::string stamp = base::FormatTime(base::Time::Now(), kArchiveTimeLayout);
  const std::string archive_root = base::JoinPath(claude_dir_, "archive");
  const std::string archive_dir = base::JoinPath(archive_root, stamp);
  if (auto made = base::MkdirAll(archive_dir, kArchiveDirMode); !made) {
    return base::Wrap(made.error(), "failed to create archive directory");
  }
  const std::string prefix = base::CleanPath(claude_dir_) + "/";
  auto walked = base::Walk(claude_dir_, [&](const base::WalkEntry& e, const base::Error* err) -> base::Result<base::WalkAction> {
    if (err != nullptr) return base::WalkAction::kContinue;
    // The walk also meets the folder made above; without this test, files already moved would be
    // found and moved again.
    if (InArchive(e.path, archive_root)) return e.is_dir() ? base::WalkAction::kSkipDir : base::WalkAction::kContinue;
    if (e.is_dir() || !IsTranscriptName(e.name) || !e.path.starts_with(prefix)) return base::WalkAction::kContinue;
    // With "/h/.claude" as the directory, "/h/.claude/projects/p/a.jsonl" keeps
    // "projects/p/a.jsonl" below the new folder, so equal file names from different projects do
    // not collide.
    const std::string target = base::JoinPath(archive_dir, std::string_view(e.path).substr(prefix.size()));
    const std::string target_dir = target.substr(0, target.rfind('/'));
    // rename fails across file systems; such a file stays in place and the walk goes on to the
    // next.
    if (base::MkdirAll(target_dir, kArchiveDirMode)) (void)::rename(e.path.c_str(), target.c_str());
    return base::WalkAction::kContinue;
  });
  if (!walked) return base::Wrap(walked.error(), "failed to archive conversations");
  return base::OkStatus();
}

base::Status ConversationAnalyzer::ClearConversations() const {
  const std::string archive_root = base::JoinPath(claude_dir_, "archive");
  auto walked = base::Walk(claude_dir_, [&](const base::WalkEntry& e, const base::Error* err) -> base::Result<base::WalkAction> {
    if (err != nullptr) return base::WalkAction::kContinue;
    if (InArchive(e.path, archive_root)) return e.is_dir() ? base::WalkAction::kSkipDir : base::WalkAction::kContinue;
    // For a symbolic link this removes the link and not the file it points to.
    if (!e.is_dir() && IsTranscriptName(e.name)) (void)::unlink(e.path.c_str());
    return base::WalkAction::kContinue;
  });
  if (!walked) return base::Wrap(walked.error(), "failed to clear conversations");
  return base::OkStatus();
}

}  // namespace rezaza::analytics
