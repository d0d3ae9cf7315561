// The download side of the model cache: the first look at the hub, the copy into the
// partial file (continued where an earlier one stopped), the size and digest checks and the
// rename into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "server/handlers/model_cache_handler.h"
#include "server/handlers/model_cache_internal.h"

namespace rezaza::server::handlers {

namespace fs = std::filesystem;
namespace httpclient = platform::httpclient;

namespace {

// Finished files are hashed through a buffer of 1 MiB (1 << 20 bytes), so memory use does not grow
// with the size of a model.
constexpr std::size_t kHashChunkBytes = 1 << 20;

// The validator of a partial file sits beside it; its name ends in ".tmp" too, so it is
// never listed.
std::string etagPathOf(const std::string& tmp) { return tmp.substr(0, tmp.size() - 4) + ".etag.tmp"; }

// Reads errno at the moment of the call, so no other system call may come between the failure and
// this one.
std::string errnoText() { return std::strerror(errno); }

// True for an empty string too, which is why probe tests the length before it relies on this.
bool allHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isxdigit(ch) != 0; });
}

// Accepts plain decimal digits and gives -1 for anything else, empty text included; callers read
// -1 as "size unknown". The limit of 18 digits keeps the value below the 64-bit maximum of about
// 9.2e18, so the multiplication cannot overflow. "104" runs through 1, 10 and 104.
std::int64_t parseSize(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return -1;
    v = v * 10 + (ch - '0');
  }
  return v;
}

// The bytes of every regular file below `root`.
std::int64_t usedBytes(const std::string& root) {
  std::int64_t total = 0;
  // An error of the walk itself, such as a cache root that does not exist yet, ends the loop and
  // leaves the sum reached so far, 0 in that case.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Each entry has its own error code, so one that cannot be examined is passed over without
    // ending the walk.
    std::error_code sec;
    if (it->is_regular_file(sec)) total += static_cast<std::int64_t>(it->file_size(sec));
  }
  return total;
}

// The digest of a finished file: SHA-256 for 64 hex digits, the git blob SHA-1 (over
// "blob <size>\0" and the bytes) for 40.
base::Result<std::string> fileDigest(const std::string& path, std::size_t hex_len, std::int64_t size) {
  base::Hasher hasher(hex_len == 64 ? base::Hasher::Algorithm::kSha256 : base::Hasher::Algorithm::kSha1);
  // The header holds the length in decimal and ends in a zero byte, so `size` must be the file's
  // exact length: 12 bytes of content are hashed after "blob 12" and that zero byte.
  if (hex_len == 40) hasher.Update(fmt::format("blob {}", size) + std::string(1, '\0'));
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Errorf("open {}: {}", path, errnoText());
  std::string buf(kHashChunkBytes, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A read interrupted by a signal has delivered nothing and is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read {}: {}", path, errnoText());
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return hasher.FinalHex();
}

}  // namespace

// Strips the weak mark and the quotes and lowers the case, because fetch compares digests exactly:
// W/"AB12" becomes ab12. The result may still be any text; probe decides whether it has the form
// of a digest.
std::string modelEtagDigest(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  std::string out(etag);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

ModelCacheHandler::Outcome ModelCacheHandler::probe(const base::ContextPtr& ctx, const std::string& url,
                                                    const std::string& file, Probe& out) {
  // The hub names the file's digest and size on its first answer, before it redirects to
  // the storage that holds the bytes.
  httpclient::Request req{.method = "HEAD", .url = url};
  // Following the redirect would lose the X-Linked headers, which are read from this first answer;
  // a 3xx status therefore counts as success below.
  req.redirects = httpclient::Redirects::kNone;
  req.timeout = options_.idle_timeout;
  req.max_body = kModelProbeBodyBytes;
  auto res = client_.Do(ctx, req);
  if (!res) {
    return {502, "failed to fetch from HuggingFace: " + httpclient::TransportReason(res.error()).message()};
  }
  if (res->status != 200 && (res->status < 300 || res->status > 399)) {
    return {res->status, fmt::format("HuggingFace returned {} for {}", res->status, file)};
  }
  std::string_view linked = res->headers.Get("X-Linked-Etag");
  // Kept exactly as sent, quotes included, because copyBody stores it beside the partial file and
  // sends it back in If-Range.
  out.validator = std::string(linked.empty() ? res->headers.Get("ETag") : linked);
  std::string digest = modelEtagDigest(out.validator);
  // An ETag that is not 64 or 40 hex digits leaves out.digest empty, and fetch then skips the
  // digest check.
  if ((digest.size() == 64 || digest.size() == 40) && allHex(digest)) out.digest = digest;
  out.size = parseSize(res->headers.Get("X-Linked-Size"));
  // Content-Length stands in only on a 200, since on a redirect it would describe the redirect's
  // own body. If neither header gives a number, the size stays -1.
  if (out.size < 0 && res->status == 200) out.size = parseSize(res->headers.Get("Content-Length"));
  return {};
}

ModelCacheHandler::Outcome ModelCacheHandler::fetch(const std::string& version, const std::string& file,
                                                    Flight& flight) {
  // at() throws for a version that is not in the table, so the caller must have looked it up
  // first, as HandleGetOrFetchFile does.
  const std::string url = options_.hub_url + "/" + options_.repos.at(version) + "/resolve/main/" + file;
  std::printf("[ModelCache] Downloading %s from HuggingFace (%s)...\n", file.c_str(), url.c_str());
  std::fflush(stdout);
  Probe announced;
  if (Outcome o = probe(flight.ctx, url, file, announced); o.status != 200) return o;

  const std::string dir = versionDir(version);
  const std::string path = dir + "/" + file;
  const std::string tmp = path + ".tmp";
  {
    // A delete sets `cancelled` and removes the folder under this same lock. Testing the flag and
    // creating the folder in one step keeps a cancelled download from bringing the folder back.
    std::lock_guard lock(mu_);
    if (flight.cancelled) return {409, fmt::format("download of {} was cancelled", file)};
    if (auto st = base::MkdirAll(dir, 0755); !st.ok()) {
      return {500, "failed to create cache directory: " + st.error().message()};
    }
  }
  if (announced.size >= 0) {
    struct stat st {};
    std::int64_t partial = ::stat(tmp.c_str(), &st) == 0 ? st.st_size : 0;
    // The minimum keeps this from going negative when the partial file is larger than the
    // announced size. If the partial turns out not to be continued, truncating it gives its space
    // back, so the figure serves both cases.
    std::int64_t needed = announced.size - std::min(partial, announced.size);
    // usedBytes already counts the partial file, so it is taken out before the full size is added.
    // With 5 GiB used, 1 GiB of it partial, a 3 GiB file gives 5 - 1 + 3 = 7 GiB, which fits a cap
    // of 8; the disk itself needs 2 GiB more.
    if (usedBytes(options_.cache_dir) - partial + announced.size > options_.cap_bytes) {
      return {507, "model cache is full"};
    }
    struct statvfs vfs {};
    // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize. If statvfs
    // fails the check is passed over, and a full disk shows up later as a write error.
    if (::statvfs(dir.c_str(), &vfs) == 0 &&
        static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize) < needed) {
      return {507, "model cache is full"};
    }
  }
  Outcome copied = copyBody(flight.ctx, url, file, tmp, announced, flight);
  if (copied.status != 200) return copied;

  struct stat st {};
  if (::stat(tmp.c_str(), &st) != 0) return {500, "failed to finalize cached file: " + errnoText()};
  const std::int64_t size = st.st_size;
  if (!announced.digest.empty()) {
    // The file is read again from its start, because a continued download has seen only the bytes
    // after its offset.
    auto got = fileDigest(tmp, announced.digest.size(), size);
    // A file that cannot be read is treated like a mismatch. Partial and validator both go, so the
    // next request starts from zero and does not continue from bad bytes.
    if (!got.ok() || *got != announced.digest) {
      ::unlink(tmp.c_str());
      ::unlink((etagPathOf(tmp)).c_str());
      return {502, fmt::format("digest mismatch for {}", file)};
    }
  }
  {
    // The last look at `cancelled` and the rename share one lock, so a delete comes either before
    // both, and the file is dropped, or after both, and removes the finished file.
    std::lock_guard lock(mu_);
    if (flight.cancelled) {
      ::unlink(tmp.c_str());
      return {409, fmt::format("download of {} was cancelled", file)};
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      // Saved first, because the unlink that follows may change errno.
      std::string why = errnoText();
      ::unlink(tmp.c_str());
      return {500, "failed to finalize cached file: " + why};
    }
    ::unlink((etagPathOf(tmp)).c_str());
  }
  std::printf("[ModelCache] Cached %s (%lld bytes) to disk\n", file.c_str(), static_cast<long long>(size));
  std::fflush(stdout);
  return {};
}

ModelCacheHandler::Outcome ModelCacheHandler::copyBody(const base::ContextPtr& ctx, const std::string& url,
                                                       const std::string& file, const std::string& tmp,
                                                       const Probe& announced, Flight& flight) {
  // A partial file is continued only when it was written from the same version of the file:
  // its validator is kept beside it, and If-Range makes the hub send the whole file again
  // when that version is gone.
  const std::string etag_path = etagPathOf(tmp);
  std::int64_t offset = 0;
  {
    struct stat st {};
    auto kept = base::ReadFile(etag_path);
    // All conditions must hold to continue. An empty validator rules it out, since two empty texts
    // would match without showing that the file is the same.
    if (::stat(tmp.c_str(), &st) == 0 && st.st_size > 0 && kept.ok() && !kept->empty() &&
        *kept == announced.validator) {
      offset = st.st_size;
    }
  }
  httpclient::Request req{.method = "GET", .url = url};
  req.redirects = httpclient::Redirects::kFollow;
  req.max_redirects = kModelDownloadMaxRedirects;
  req.idle_timeout = options_.idle_timeout;
  // Offsets, the announced size and the digest all refer to the bytes as stored, so they must
  // reach the disk undecoded.
  req.decompress = false;
  if (offset > 0) {
    // Byte positions start at 0, so the offset is also the first missing byte: with 1000 bytes on
    // disk the request is "bytes=1000-".
    req.headers.Set("Range", fmt::format("bytes={}-", offset));
    req.headers.Set("If-Range", announced.validator);
  }
  base::UniqueFd fd;
  std::int64_t total = 0;
  const std::int64_t limit = announced.size >= 0
                                 ? announced.size
                                 : std::max<std::int64_t>(0, options_.cap_bytes - usedBytes(options_.cache_dir));
  Outcome refused;  // set when a check of ours ended the copy
  bool started = false;
  auto res = client_.Stream(
      ctx, req,
      {.on_response =
           [&](const httpclient::Response& head) -> base::Status {
             // A 206 is accepted only if a range was asked for; otherwise a fragment would be
             // stored as the whole file.
             if (head.status != 200 && !(head.status == 206 && offset > 0)) {
               refused = {head.status, fmt::format("HuggingFace returned {} for {}", head.status, file)};
               return base::Error(refused.error);
             }
             int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
             if (head.status == 206) {
               // Appending is right only if the hub's range begins exactly where the partial file
               // ends.
               if (!std::string(head.headers.Get("Content-Range")).starts_with(fmt::format("bytes {}-", offset))) {
                 refused = {502, fmt::format("download interrupted for {}: unexpected range", file)};
                 return base::Error(refused.error);
               }
               flags |= O_APPEND;
               total = offset;
             } else {
               // A 200 carries the whole file even if a range was requested, so the old bytes are
               // discarded and `total` stays 0.
               flags |= O_TRUNC;
             }
             // Opening the file under the lock, after testing the flag, keeps it from being
             // created once a delete has cancelled this download.
             std::lock_guard lock(mu_);
             if (flight.cancelled) return base::Error("download cancelled");
             fd.Reset(::open(tmp.c_str(), flags, 0666));
             if (!fd) {
               refused = {500, "failed to create temp file: " + errnoText()};
               return base::Error(refused.error);
             }
             started = true;
             // Written after the open and before any data. If the process stops between a
             // truncation and this write, the old validator is left beside an empty file, which is
             // not continued.
             return base::WriteFileAtomic(etag_path, announced.validator, 0644);
           },
       .on_data = [&](std::string_view data) -> base::Status {
         if (flight.cancelled) return base::Error("download cancelled");
         // Tested before the write, so the partial file does not grow past the limit.
         if (total + static_cast<std::int64_t>(data.size()) > limit) {
           refused = announced.size >= 0
                         ? Outcome{502, fmt::format("download interrupted for {}: more than the announced {} bytes",
                                                    file, announced.size)}
                         : Outcome{507, "model cache is full"};
           return base::Error(refused.error);
         }
         while (!data.empty()) {
           // write may take fewer bytes than offered, so the loop goes on with the rest and
           // `total` counts what was really written.
           ssize_t n = ::write(fd.get(), data.data(), data.size());
           if (n < 0 && errno == EINTR) continue;
           if (n < 0) return base::Errorf("write {}: {}", tmp, errnoText());
           data.remove_prefix(static_cast<std::size_t>(n));
           total += n;
         }
         return base::OkStatus();
       }});
  // A failed close can be the first sign of a lost write, so it fails a copy that otherwise
  // succeeded. Release gives up ownership, so the descriptor is not closed twice.
  if (fd && ::close(fd.Release()) != 0 && res.ok()) {
    return {502, fmt::format("download interrupted for {}: {}", file, errnoText())};
  }
  auto drop = [&] {
    ::unlink(tmp.c_str());
    ::unlink(etag_path.c_str());
  };
  // Tested before `res`, because cancelling also makes the transfer fail and would otherwise be
  // reported as a 502.
  if (flight.cancelled) {
    drop();
    return {409, fmt::format("download of {} was cancelled", file)};
  }
  if (!res) {
    if (refused.status != 200) {
      // A refusal with 502 or 507, such as a wrong range or too many bytes, discards the partial
      // file. The transport failures below keep it, so that a later request can continue it.
      if (refused.status == 502 || refused.status == 507) drop();
      return refused;
    }
    std::string why = httpclient::TransportReason(res.error()).message();
    if (!started) return {502, "failed to fetch from HuggingFace: " + why};
    return {502, fmt::format("download interrupted for {}: {}", file, why)};
  }
  // A transfer can end without an error and still be short. The partial file stays: after 700 of
  // 1000 bytes the next request asks for "bytes=700-".
  if (announced.size >= 0 && total != announced.size) {
    return {502, fmt::format("download interrupted for {}: received {} of {} bytes", file, total, announced.size)};
  }
  return {};
}

}  // namespace rezaza::server::handlers
