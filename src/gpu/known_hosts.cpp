/*
 * Looks up, records and drops SSH host keys in a known-hosts file. Both public operations take the
 * same path: openLocked opens the file, takes an exclusive lock and reads the whole content, lines
 * and entryFor pick out the entries for one name, and writeAt stores the change through the same
 * descriptor. The parsed pieces are views into the content held by LockedFile, so that object has
 * to outlive them, and its descriptor has to stay open until the write is done because it carries
 * the lock.
 */
#include "gpu/known_hosts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.h"
#include "base/fd_io.h"
#include "base/os_error.h"
#include "base/try.h"
#include "base/unique_fd.h"

namespace rezaza::gpu {
namespace {

// The carriage return counts as blank so that a line ending in "\r\n" does not leave "\r" on its
// last field, which would make a recorded key compare unequal.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // Leading, trailing and repeated blanks give no empty fields, so entryFor can rely on fixed
    // positions.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// OpenSSH's hashed name: "|1|" Base64(salt) "|" Base64(HMAC-SHA1(salt, name)).
bool hashedMatches(std::string_view pattern, std::string_view name) {
  // The caller has already matched the "|1|" prefix; remove_prefix needs those three characters to
  // be there.
  pattern.remove_prefix(3);
  auto bar = pattern.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base::Base64Decode(pattern.substr(0, bar));
  auto want = base::Base64Decode(pattern.substr(bar + 1));
  // An HMAC-SHA1 value is 20 bytes long, and the salt must have the same length. A malformed
  // pattern simply does not match.
  if (!salt || !want || salt->size() != 20 || want->size() != 20) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The name is hashed exactly as given, so a hashed entry matches case-sensitively, while plain
  // patterns are compared through equalFold.
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len) == nullptr) {
    return false;
  }
  return len == 20 && std::string_view(reinterpret_cast<const char*>(mac), len) == *want;
}

// Whether the host field of an entry names `name`: one of its comma-separated patterns
// equals it (or hashes to it) and no negated pattern equals it.
bool namesHost(std::string_view hosts, std::string_view name) {
  bool matched = false;
  while (!hosts.empty()) {
    auto comma = hosts.find(',');
    std::string_view pattern = hosts.substr(0, comma);
    hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
    if (pattern.starts_with('!')) {
      // A negated pattern decides at once, wherever it stands: "a,!a" and "!a,a" both refuse "a".
      // That is why a match is only remembered in `matched` until the whole list has been read.
      if (equalFold(pattern.substr(1), name)) return false;
    } else if (pattern.starts_with("|1|")) {
      matched = matched || hashedMatches(pattern, name);
    } else {
      matched = matched || equalFold(pattern, name);
    }
  }
  return matched;
}

struct Entry {
  std::string_view type;
  std::string_view base64;
};

// The key an entry line records for `name`, when it is a plain entry for it.
std::optional<Entry> entryFor(std::string_view line, std::string_view name) {
  auto f = fields(line);
  if (f.size() < 3 || f[0].starts_with('#') || f[0].starts_with('@')) return std::nullopt;
  if (!namesHost(f[0], name)) return std::nullopt;
  // Fields after the third, such as a trailing comment, are ignored.
  return Entry{f[1], f[2]};
}

// Splits without adding an empty line after a final newline, but keeps empty lines in between:
// "a\n\nb\n" gives "a", "" and "b". ForgetKnownHost needs them to write the other lines back
// unchanged.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// The file opened and locked for a change, with its whole content.
struct LockedFile {
  base::UniqueFd fd;
  std::string content;
};

base::Result<LockedFile> openLocked(const std::string& path, bool create) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
  // O_CLOEXEC keeps the descriptor, and with it the lock, from passing to an executed program.
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return base::PathError("open", path, errno);
  LockedFile f{base::UniqueFd(fd), {}};
  // The lock comes before the size and the content are read. Otherwise another process could
  // append in between, and a later write at the old end would overwrite its entry.
  if (::flock(fd, LOCK_EX) != 0) return base::PathError("flock", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("known hosts file {} is not a regular file", path);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxKnownHostsBytes) {
    return base::Errorf("known hosts file {} is larger than {} bytes", path, kMaxKnownHostsBytes);
  }
  f.content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < f.content.size()) {
    ssize_t n = ::pread(fd, f.content.data() + got, f.content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    // The file can end early if something that ignores the lock shortens it; the content is then
    // cut to the bytes really read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  f.content.resize(got);
  return f;
}

base::Status writeAt(int fd, std::string_view data, off_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("write", path, errno);
    // pwrite may store only part of the data, so the loop advances both the view and the offset by
    // what was written.
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return base::OkStatus();
}

}  // namespace

bool ValidSSHHost(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool ValidSSHPort(std::int64_t port) { return port >= 1 && port <= 65535; }

std::string KnownHostName(std::string_view host, int port) {
  return port == 22 ? std::string(host) : fmt::format("[{}]:{}", host, port);
}

base::Status CheckKnownHost(const std::string& path, std::string_view host, int port, const HostKey& key) {
  const std::string name = KnownHostName(host, port);
  // The lock is held from this read to the append below. Of two first connections to the same
  // host, the second waits, then finds the entry of the first and compares against it.
  LockedFile f = RZ_TRY(openLocked(path, true));
  bool recorded = false;
  for (std::string_view line : lines(f.content)) {
    auto entry = entryFor(line, name);
    if (!entry) continue;
    if (entry->type == key.type && entry->base64 == key.base64) return base::OkStatus();
    // A mismatch does not end the search, since a later line may record another key for the same
    // name. Only when no line matches does it become an error.
    recorded = true;
  }
  if (recorded) return base::Errorf("host key for {} does not match the one recorded in {}", name, path);
  std::string add = fmt::format("{} {} {}\n", name, key.type, key.base64);
  // If the last line lacks its newline, one is put in front; otherwise the new entry would run on
  // from that line and spoil both.
  if (!f.content.empty() && f.content.back() != '\n') add.insert(add.begin(), '\n');
  return writeAt(f.fd.get(), add, static_cast<off_t>(f.content.size()), path);
}

base::Status ForgetKnownHost(const std::string& path, std::string_view host, int port) {
  const std::string name = KnownHostName(host, port);
  auto opened = openLocked(path, false);
  if (!opened) return base::IsNotExist(opened.error()) ? base::OkStatus() : base::Status(opened.error());
  LockedFile f = std::move(*opened);
  std::string kept;
  bool dropped = false;
  for (std::string_view line : lines(f.content)) {
    if (entryFor(line, name)) {
      dropped = true;
      continue;
    }
    kept.append(line);
    kept += '\n';
  }
  if (!dropped) return base::OkStatus();
  // Rewritten in place under the lock (not replaced by a new file), so a dial that adds an
  // entry meanwhile waits for the lock and then appends to the rewritten content.
  RZ_TRY(writeAt(f.fd.get(), kept, 0, path));
  // The kept text is shorter than the old content, so the old tail must be cut off. If 100 of 300
  // bytes were dropped, the write covers bytes 0 to 199 and this removes 200 to 299.
  if (::ftruncate(f.fd.get(), static_cast<off_t>(kept.size())) != 0) return base::PathError("truncate", path, errno);
  return base::OkStatus();
}

}  // namespace rezaza::gpu
