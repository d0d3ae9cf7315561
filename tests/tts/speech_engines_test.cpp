// The local engine over the real sherpa-onnx library (clip reading, the configuration's
// layout) and over the stub library (synthesis), and the system voice over the real espeak-ng
// and over stand-in programs that fail or hang.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "testing/temp_dir.h"
#include "tts/sherpa.h"
#include "tts/system_voice.h"
#include "tts/tts_test_files.h"
#include "tts/wav.h"

namespace rezaza::tts {
namespace {

namespace fs = std::filesystem;

// Runs `fn` with this process's standard error going to a file; returns what was written.
template <class F>
std::string captureStderr(const fs::path& file, F fn) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return base::ReadFile(file.string()).value_or("");
}

TEST(SherpaEngineTest, TheRealLibraryReadsBackAClipWrittenHere) {
  auto lib = SherpaLibrary::Load(REZAZA_SHERPA_REAL);
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  rezaza::testing::TempDir dir;
  const fs::path clip = dir.path() / "clip.wav";
  testing::PutFile(clip, SamplesToWAV(std::vector<float>{0.0f, 0.5f, -0.5f, 1.0f}, 16000));
  auto wave = (*lib)->ReadWave(clip.string());
  ASSERT_TRUE(wave.has_value());
  EXPECT_EQ(wave->sample_rate, 16000);
  ASSERT_EQ(wave->samples.size(), 4u);
  const std::vector<float> want = {0.0f, 0.5f, -0.5f, 1.0f};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(wave->samples[i], want[i], 1.0 / 16384) << i;
  EXPECT_FALSE((*lib)->ReadWave((dir.path() / "missing.wav").string()).has_value());
}

TEST(SherpaEngineTest, TheRealLibraryReadsThePocketFieldsWhereTheyAreSet) {
  // A folder with only the marker file: the library refuses the model, naming the first file
  // it looked for, which shows that the pocket record sits where the library reads it.
  auto lib = SherpaLibrary::Load(REZAZA_SHERPA_REAL);
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  rezaza::testing::TempDir dir;
  const fs::path model = dir.path() / std::string(kPocketModelFolder);
  testing::PutFile(model / std::string(kPocketEncoder), "not a model");
  base::Result<std::unique_ptr<SherpaLibrary::Engine>> engine = base::Error("not run");
  const std::string said = captureStderr(dir.path() / "stderr.txt", [&] {
    engine = SherpaLibrary::CreatePocketEngine(*lib, model.string());
  });
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().message(), "failed to create sherpa TTS engine");
  EXPECT_NE(said.find((model / std::string(kPocketLmFlow)).string()), std::string::npos) << said;
}

TEST(SherpaEngineTest, ALibraryWithoutTheFunctionsIsAnError) {
  auto missing = SherpaLibrary::Load("/nonexistent/libsherpa-onnx-c-api.so");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("cannot load sherpa-onnx library /nonexistent/"), std::string::npos);
  auto other = SherpaLibrary::Load("libm.so.6");
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().message().find("it has no SherpaOnnxCreateOfflineTts"), std::string::npos);
}

TEST(SherpaEngineTest, TheEngineIsConfiguredAndCalledAsTheModelNeeds) {
  auto lib = SherpaLibrary::Load(REZAZA_SHERPA_STUB);
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  void* handle = dlopen(REZAZA_SHERPA_STUB, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto report = reinterpret_cast<const char* (*)()>(dlsym(handle, "StubReport"));
  ASSERT_NE(report, nullptr);

  rezaza::testing::TempDir dir;
  const fs::path model = dir.path() / "model";
  EXPECT_FALSE(SherpaLibrary::CreatePocketEngine(*lib, model.string()).ok());
  testing::PutFile(model / std::string(kPocketLmFlow), "x");
  auto engine = SherpaLibrary::CreatePocketEngine(*lib, model.string());
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  EXPECT_EQ(std::string(report()), "threads=4 provider=cpu sentences=2 lm_flow=" +
                                       (model / std::string(kPocketLmFlow)).string() +
                                       " tokens=" + (model / std::string(kPocketTokenScores)).string());

  auto plain = (*engine)->Generate("hello", nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->samples.size(), 5u);
  EXPECT_EQ(plain->sample_rate, 24000);
  EXPECT_EQ(std::string(report()), "speed=0.95 ref=0@0 text=hello");

  const Wave clip{.samples = {0.1f, 0.2f, 0.3f}, .sample_rate = 16000};
  ASSERT_TRUE((*engine)->Generate("again", &clip).has_value());
  EXPECT_EQ(std::string(report()), "speed=0.95 ref=3@16000 text=again");
  EXPECT_FALSE((*engine)->Generate("say nothing", nullptr).has_value());
  dlclose(handle);
}

TEST(SystemVoiceTest, EspeakSpeaksTheTextFromStandardInput) {
  ASSERT_TRUE(SystemVoiceAvailable("espeak-ng"));
  rezaza::testing::TempDir tmp;
  for (const std::string text : {"Hello there.", "-v xx --help"}) {
    const SpeechOutcome out =
        SpeakWithSystemVoice(base::Background(), text, "daniel", SystemVoiceOptions{.temp_dir = tmp.str()});
    ASSERT_EQ(out.status, 200) << out.error;
    EXPECT_EQ(out.format, "wav");
    ASSERT_TRUE(LooksLikeWAV(out.audio)) << text;
    ASSERT_GT(out.audio.size(), 44u + 1000u) << text;  // samples, not a bare header
  }
  // The temporary files live for one request only.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(SystemVoiceTest, AFailedVoiceIsRetriedWithTheDefaultAndAFailureIsReported) {
  rezaza::testing::TempDir dir;
  // Fails whenever a voice is named; otherwise writes a small file where -w says.
  const fs::path picky = dir.path() / "picky";
  testing::PutFile(picky,
            "#!/bin/sh\nout=\nwhile [ $# -gt 0 ]; do case $1 in -v) echo 'no such voice' >&2; exit 1;; -w) out=$2; shift;; "
            "esac; shift; done\ncat > /dev/null\nprintf 'RIFF0000WAVEdata' > \"$out\"\n",
            true);
  SpeechOutcome out = SpeakWithSystemVoice(base::Background(), "hi", "samantha",
                                           SystemVoiceOptions{.program = picky.string(), .temp_dir = dir.str()});
  ASSERT_EQ(out.status, 200) << out.error;
  EXPECT_EQ(out.audio, "RIFF0000WAVEdata");

  const fs::path broken = dir.path() / "broken";
  testing::PutFile(broken, "#!/bin/sh\necho 'engine broke' >&2\nexit 3\n", true);
  out = SpeakWithSystemVoice(base::Background(), "hi", "samantha",
                             SystemVoiceOptions{.program = broken.string(), .temp_dir = dir.str()});
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.error, "macOS say failed: exit status 3: engine broke");

  out = SpeakWithSystemVoice(base::Background(), "hi", "samantha",
                             SystemVoiceOptions{.temp_dir = (dir.path() / "no-such-folder").string()});
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.error, "Failed to create temp file");
}

TEST(SystemVoiceTest, AHungEngineIsKilledWithWhatItStartedAtTheLimit) {
  rezaza::testing::TempDir dir;
  const fs::path pid_file = dir.path() / "child.pid";
  const fs::path hang = dir.path() / "hang";
  testing::PutFile(hang, "#!/bin/sh\nsleep 300 &\necho $! > '" + pid_file.string() + "'\nwait\n", true);
  const auto started = std::chrono::steady_clock::now();
  const SpeechOutcome out = SpeakWithSystemVoice(
      base::Background(), "hi", "samantha",
      SystemVoiceOptions{.program = hang.string(), .timeout = std::chrono::milliseconds(300), .temp_dir = dir.str()});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // one try, not two
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.error, "macOS say failed: the speech engine did not finish within 300ms");
  const std::string pid = base::ReadFile(pid_file.string()).value_or("");
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = ::kill(std::stoi(pid), 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the engine's child " << pid << " outlived it";
}

}  // namespace
}  // namespace rezaza::tts
