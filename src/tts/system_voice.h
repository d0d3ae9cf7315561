// The system voice: espeak-ng, run once per request, writing a WAV file of its own.
//
// The text goes to the program on standard input, never as an argument, so a text that
// begins with "-" is spoken like any other. The program runs in a process group of its own
// and is killed, with everything it started, when the time limit passes or the request ends.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"

namespace rezaza::tts {

// The longest one spoken text may take.
inline constexpr std::chrono::seconds kSpeechTimeout{60};
// The speaking rate, in words a minute.
inline constexpr int kSpeechRate = 175;
// The most the program may write on its standard error before it is stopped.
inline constexpr std::size_t kSpeechStderrBytes = 64 << 10;

struct SystemVoiceOptions {
  std::string program = "espeak-ng";
  std::chrono::milliseconds timeout = kSpeechTimeout;
  std::string temp_dir;  // empty: the system's temporary folder
};

// The answer of one engine run: audio and its format, or an HTTP status and error text.
struct SpeechOutcome {
  int status = 200;
  std::string audio;      // the file's bytes
  std::string audio_b64;  // or the file already in base64, as a remote engine hands it over
  std::string format = "wav";
  std::string error;
};

// The espeak-ng voice for a voice key ("samantha", "karen", "flo", "daniel", "moira", exact
// and lower-case); any other key gives the voice of "samantha".
std::string_view SystemVoiceFor(std::string_view voice_key);

// True when `program` is found on $PATH.
bool SystemVoiceAvailable(const std::string& program);

// Speaks `text` with the voice of `voice_key`; when that run fails, once more with the
// program's default voice. Errors: 500 "Failed to create temp file", 500 "macOS say failed: "
// and the program's error, 500 "Failed to read converted audio".
SpeechOutcome SpeakWithSystemVoice(const base::ContextPtr& ctx, std::string_view text, std::string_view voice_key,
                                   const SystemVoiceOptions& options);

}  // namespace rezaza::tts
