#include "analytics/transcript_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "analytics/conversation.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/raw_json.h"
#include "base/time_text.h"

namespace rezaza::analytics {

namespace {

// Lines up to this size are checked by simdjson; its parser keeps buffers of about ten
// times the largest line it has seen, so longer (rare) lines go to the project's reader.
constexpr std::size_t kFastLineBytes = 512 * 1024;
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsTrimSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimSpace(s.back())) s.remove_suffix(1);
  return s;
}

int Digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The CLI's own form, "2025-06-01T12:34:56.789Z", without the general layout machinery;
// false for anything else.
bool ParseCommonTimestamp(std::string_view s, Instant& out) {
  if (s.size() < 20 || s.back() != 'Z' || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return false;
  }
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || day > DaysIn(year, month)) {
    return false;
  }
  std::int64_t nsec = 0;
  std::size_t i = 19;
  if (s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() - 1 && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) nsec = nsec * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return false;
    for (; digits < 9; ++digits) nsec *= 10;
  }
  if (i != s.size() - 1) return false;
  out.sec = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
            minute * 60 + second;
  out.nsec = static_cast<std::int32_t>(nsec);
  return true;
}

}  // namespace

base::Time Instant::ToTime() const { return base::Unix(sec, nsec); }

Instant Instant::From(const base::Time& t) { return Instant{t.Unix(), static_cast<std::int32_t>(t.Nanosecond())}; }

bool ParseTimestamp(std::string_view text, Instant& out) {
  if (ParseCommonTimestamp(text, out)) return true;
  auto t = base::ParseRFC3339(text);
  if (!t) return false;
  out = Instant::From(*t);
  return true;
}

void TranscriptScan::Add(std::string_view role, Instant ts) {
  if (messages == 0) {
    latest_role.assign(role);
    latest = ts;
  } else if (ts >= latest) {
    second_latest = latest;
    latest_role.assign(role);
    latest = ts;
  } else if (messages == 1 || ts > second_latest) {
    second_latest = ts;
  }
  ++messages;
}

struct TranscriptReader::Impl {
  Impl() : buf(new char[kTranscriptReadBufferBytes + kPadding]), parser(kFastLineBytes) {}

  void Reset() {
    scan = TranscriptScan{};
    pending.clear();
    dropping = false;
  }

  // Splits `n` bytes at buf[0..n) into lines; bytes after them are readable (padding).
  void Feed(const char* data, std::size_t n) {
    scan.bytes += static_cast<std::int64_t>(n);
    std::size_t pos = 0;
    while (pos < n) {
      const char* nl = static_cast<const char*>(std::memchr(data + pos, '\n', n - pos));
      const std::size_t end = nl ? static_cast<std::size_t>(nl - data) : n;
      if (!nl) {
        Carry(data + pos, end - pos);
        return;
      }
      if (dropping || !pending.empty()) {
        Carry(data + pos, end - pos);
        if (!dropping) LineFromPending();
        pending.clear();
        dropping = false;
      } else {
        Line(data + pos, end - pos, /*padded=*/true);
      }
      pos = end + 1;
    }
  }

  void Finish() {
    if (!dropping && !pending.empty()) LineFromPending();
    pending.clear();
    dropping = false;
  }

  // Keeps part of a line that continues past the buffer, up to the line limit.
  void Carry(const char* p, std::size_t n) {
    if (dropping) return;
    if (pending.size() + n > kMaxTranscriptLineBytes) {
      // Too long to hold, but white space alone never counts, so only a line with content
      // is lost here.
      dropping = true;
      pending.clear();
      pending.shrink_to_fit();
      return;
    }
    pending.append(p, n);
  }

  void LineFromPending() {
    pending.reserve(pending.size() + kPadding);
    Line(pending.data(), pending.size(), /*padded=*/true);
  }

  void Line(const char* p, std::size_t n, bool padded) {
    std::string_view line = Trim(std::string_view(p, n));
    if (line.empty()) return;
    if (line.size() > kFastLineBytes) {
      Slow(line);
      return;
    }
    simdjson::dom::element doc;
    if (parser.parse(line.data(), line.size(), !padded).get(doc) != simdjson::SUCCESS) {
      // Broken lines are rare; the project's reader decides them with Go's rules.
      Slow(line);
      return;
    }
    if (doc.is_null()) {
      scan.Add({}, Instant{});
      return;
    }
    simdjson::dom::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return;
    std::string_view ts_text;
    bool has_ts = false;
    simdjson::dom::element message;
    bool has_message = false;
    // Of repeated keys the last one counts, as in a decoded map.
    for (simdjson::dom::key_value_pair field : obj) {
      if (field.key == "timestamp") {
        has_ts = field.value.get_string().get(ts_text) == simdjson::SUCCESS;
      } else if (field.key == "message") {
        message = field.value;
        has_message = true;
      }
    }
    std::string_view role;
    simdjson::dom::object message_obj;
    if (has_message && message.get_object().get(message_obj) == simdjson::SUCCESS) {
      for (simdjson::dom::key_value_pair field : message_obj) {
        if (field.key == "role" && field.value.get_string().get(role) != simdjson::SUCCESS) role = {};
      }
    }
    Instant ts;
    if (has_ts && !ParseTimestamp(ts_text, ts)) ts = Instant{};
    scan.Add(role, ts);
  }

  // Go's rules through the project's reader. A line that simdjson could have held is read
  // whole (numbers out of range fail it, as they fail Go's decoder); a longer one keeps its
  // members as raw bytes instead of a tree, so it costs about its own size.
  void Slow(std::string_view line) {
    static const base::json::ParseOptions kRawMembers{.raw = {"*"}};
    if (line.size() <= kFastLineBytes) {
      auto full = base::json::Parse(line);
      if (!full) return;
    }
    auto doc = base::json::Parse(line, kRawMembers);
    if (!doc) return;
    if (doc->is_null()) {
      scan.Add({}, Instant{});
      return;
    }
    if (!doc->is_object()) return;
    Instant ts;
    std::string role;
    if (auto it = doc->find("timestamp"); it != doc->end()) {
      std::string_view raw = base::json::MarkerBytes(*it);
      if (!raw.empty() && raw.front() == '"') {
        auto text = base::json::Parse(raw);
        if (!text || !text->is_string() || !ParseTimestamp(text->get_ref<const std::string&>(), ts)) ts = Instant{};
      }
    }
    if (auto it = doc->find("message"); it != doc->end()) {
      std::string_view raw = base::json::MarkerBytes(*it);
      if (!raw.empty() && raw.front() == '{') {
        auto message = base::json::Parse(raw, kRawMembers);
        if (message && message->is_object()) {
          if (auto r = message->find("role"); r != message->end()) {
            std::string_view role_raw = base::json::MarkerBytes(*r);
            if (!role_raw.empty() && role_raw.front() == '"') {
              auto text = base::json::Parse(role_raw);
              if (text && text->is_string()) role = text->get<std::string>();
            }
          }
        }
      }
    }
    scan.Add(role, ts);
  }

  std::unique_ptr<char[]> buf;
  std::string pending;
  bool dropping = false;
  simdjson::dom::parser parser;
  TranscriptScan scan;
};

TranscriptReader::TranscriptReader() : impl_(std::make_unique<Impl>()) {}
TranscriptReader::~TranscriptReader() = default;

base::Result<TranscriptScan> TranscriptReader::ReadFd(int fd) {
  impl_->Reset();
  while (true) {
    // A regular file's read is not interrupted by signals.
    const ssize_t n = ::read(fd, impl_->buf.get(), kTranscriptReadBufferBytes);
    if (n < 0) return base::SyscallError("read", errno);
    if (n == 0) break;
    impl_->Feed(impl_->buf.get(), static_cast<std::size_t>(n));
  }
  impl_->Finish();
  return impl_->scan;
}

TranscriptScan TranscriptReader::ReadText(std::string_view text) {
  impl_->Reset();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = std::min(kTranscriptReadBufferBytes, text.size() - pos);
    std::memcpy(impl_->buf.get(), text.data() + pos, n);
    impl_->Feed(impl_->buf.get(), n);
    pos += n;
  }
  impl_->Finish();
  return impl_->scan;
}

}  // namespace rezaza::analytics
