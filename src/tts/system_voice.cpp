#include "tts/system_voice.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "base/files.h"
#include "base/process.h"
#include "base/run_capture.h"
#include "base/text.h"

namespace rezaza::tts {
namespace {

// A temporary file that is removed when the request ends, whatever the outcome.
class TempAudioFile {
 public:
  static std::optional<TempAudioFile> Create(const std::string& dir) {
    std::error_code ec;
    std::string folder = dir.empty() ? std::filesystem::temp_directory_path(ec).string() : dir;
    if (folder.empty()) folder = "/tmp";
    std::string name = base::JoinPath(folder, "rezaza-tts-XXXXXX.wav");
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return TempAudioFile(std::move(name));
  }
  TempAudioFile(TempAudioFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempAudioFile& operator=(TempAudioFile&&) = delete;
  ~TempAudioFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempAudioFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct RunResult {
  bool ok = false;
  bool timed_out = false;  // the limit passed or the request ended: no second try
  std::string error;
};

RunResult speak(const base::ContextPtr& ctx, std::string_view text, std::string_view voice, const std::string& out,
                const SystemVoiceOptions& options) {
  std::vector<std::string> args;
  if (!voice.empty()) args.insert(args.end(), {"-v", std::string(voice)});
  args.insert(args.end(), {"-s", std::to_string(kSpeechRate), "-w", out, "--stdin"});
  auto [limited, cancel] = base::WithTimeout(ctx, options.timeout);
  auto run = base::RunCapture(limited,
                              base::SpawnOptions{.path = options.program,
                                                 .args = std::move(args),
                                                 .stdout_mode = base::Stdio::kNull,
                                                 .stderr_mode = base::Stdio::kPipe,
                                                 .group = base::ProcessGroup::kNew},
                              base::CaptureOptions{.stdin_data = std::string(text),
                                                   .max_bytes = kSpeechStderrBytes,
                                                   .overflow = base::CaptureOverflow::kTruncate});
  cancel();
  RunResult r;
  if (!run) {
    r.error = run.error().message();
    return r;
  }
  if (!run->context_err.ok()) {
    r.timed_out = true;
    r.error = ctx->Done() ? run->context_err.error().message()
                          : "the speech engine did not finish within " + base::FormatDuration(options.timeout);
    return r;
  }
  if (!run->status.success()) {
    r.error = run->status.ToString();
    const std::string_view said = base::TrimSpace(run->stderr_text);
    if (!said.empty()) r.error += ": " + std::string(said);
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace

std::string_view SystemVoiceFor(std::string_view voice_key) {
  if (voice_key == "karen") return "en-gb+f2";
  if (voice_key == "flo") return "en-us+f4";
  if (voice_key == "daniel") return "en-gb+m3";
  if (voice_key == "moira") return "en-gb-scotland+f3";
  return "en-us+f3";  // "samantha" and every other key
}

bool SystemVoiceAvailable(const std::string& program) { return base::LookPath(program).ok(); }

SpeechOutcome SpeakWithSystemVoice(const base::ContextPtr& ctx, std::string_view text, std::string_view voice_key,
                                   const SystemVoiceOptions& options) {
  auto file = TempAudioFile::Create(options.temp_dir);
  if (!file) return {.status = 500, .error = "Failed to create temp file"};
  RunResult run = speak(ctx, text, SystemVoiceFor(voice_key), file->path(), options);
  if (!run.ok && !run.timed_out) run = speak(ctx, text, "", file->path(), options);
  if (!run.ok) return {.status = 500, .error = "macOS say failed: " + run.error};
  auto audio = base::ReadFile(file->path());
  if (!audio) return {.status = 500, .error = "Failed to read converted audio"};
  return {.audio = std::move(*audio)};
}

}  // namespace rezaza::tts
