#include "remoteaccess/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/fd_io.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "base/os_error.h"
#include "base/time_value.h"
#include "base/try.h"
#include "base/unique_fd.h"
#include "connectors/crypto.h"

namespace rezaza::remoteaccess {

namespace json = base::json;

namespace {

constexpr int kFileVersion = 1;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr std::string_view kTempPrefix = ".remote_access-";
// Binds a ciphertext to this file format: one sealed with any other label does not open.
constexpr std::string_view kAssociatedData = "rezaza remote access v1";
static_assert(kAssociatedData.size() == 23);

struct StoreFile {
  static constexpr std::string_view kJsonTypeName = "remoteaccess.storeFile";
  int Version = 0;
  std::string Ciphertext;
};

void DecodeJson(json::ObjectDecoder& d, StoreFile& f) {
  d.Field("version", f.Version).Field("ciphertext", f.Ciphertext);
}

base::Error CorruptError() { return base::Error("remote access settings file is corrupt"); }
base::Error UndecryptableError() {
  return base::Error("remote access settings could not be decrypted (was the encryption key replaced?)");
}

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int SystemRename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }

}  // namespace

std::string SettingsPath(std::string_view claude_dir) {
  return base::JoinPath(base::JoinPath(claude_dir, "rezaza"), kSettingsFileName);
}

base::Result<std::unique_ptr<Store>> NewStore(std::string path, std::string_view key) {
  if (key.size() != kStoreKeyBytes) {
    return base::Errorf("remote access store: key must be 32 bytes, got {}", key.size());
  }
  return std::unique_ptr<Store>(new Store(std::move(path), std::string(key)));
}

base::Result<std::unique_ptr<Store>> NewStoreWithConnectorKey(std::string path, const connectors::ConnectorKey& key) {
  if (!key.available()) return base::Wrap(*key.error(), "remote access settings are unavailable");
  return NewStore(std::move(path), key.bytes());
}

void Store::SetRenameForTesting(std::function<int(const std::string&, const std::string&)> rename) {
  std::lock_guard lock(mu_);
  rename_ = std::move(rename);
}

base::Result<std::string> Store::seal(std::string_view plaintext) const {
  std::string nonce = RZ_TRY(base::RandomBytes(base::kGcmNonceSize));
  std::string sealed = RZ_TRY(base::AesGcmSeal(key_, nonce, plaintext, kAssociatedData));
  return nonce + sealed;
}

base::Result<std::string> Store::open(std::string_view sealed) const {
  if (sealed.size() < base::kGcmNonceSize) return base::Error("ciphertext too short");
  return base::AesGcmOpen(key_, sealed.substr(0, base::kGcmNonceSize), sealed.substr(base::kGcmNonceSize),
                          kAssociatedData);
}

base::Result<std::optional<std::string>> Store::readFile() const {
  // O_NONBLOCK: a FIFO planted at the path must not hold up the start-up read; only a
  // regular file is read.
  base::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    struct stat st;
    // A dangling link is not "no settings yet": something is there and cannot be read.
    if (err == ENOENT && ::lstat(path_.c_str(), &st) != 0) return std::nullopt;
    return base::PathError("open", path_, err);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", path_, errno);
  if (S_ISDIR(st.st_mode)) return base::PathError("read", path_, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Errorf("read {}: not a regular file", path_);
  if (static_cast<std::size_t>(st.st_size) > kMaxSettingsFileBytes) return CorruptError();
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = base::ReadRetrying(fd.get(), buf, sizeof buf);
    if (n < 0) return base::PathError("read", path_, errno);
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since fstat.
    if (data.size() > kMaxSettingsFileBytes) return CorruptError();
  }
  return data;
}

base::Result<Settings> Store::Load() {
  std::lock_guard lock(mu_);
  const std::optional<std::string> data = RZ_TRY(readFile());
  if (!data) {
    Settings empty;
    empty.Protection.Mode = kModeNone;
    return empty;
  }
  auto outer = json::DecodeText<StoreFile>(*data);
  if (!outer.ok() || outer->Version != kFileVersion) return CorruptError();
  auto sealed = base::Base64Decode(outer->Ciphertext);
  if (!sealed.ok()) return CorruptError();
  auto plaintext = open(*sealed);
  if (!plaintext.ok()) return UndecryptableError();
  auto settings = json::DecodeText<Settings>(*plaintext);
  if (!settings.ok()) return CorruptError();
  if (settings->Protection.Mode.empty()) settings->Protection.Mode = kModeNone;
  return std::move(*settings);
}

base::Status Store::Save(Settings settings) {
  std::lock_guard lock(mu_);
  settings.UpdatedAt = base::Time::Now().UTC();
  const std::string plaintext = RZ_TRY(json::Marshal(json::Value(settings)));
  const std::string sealed = RZ_TRY(seal(plaintext));
  json::Value outer = json::Value::object();
  json::Put(outer, "version", kFileVersion);
  json::Put(outer, "ciphertext", base::Base64Encode(sealed));
  const std::string text = RZ_TRY(json::Marshal(outer));

  const std::string dir = DirOf(path_);
  RZ_TRY(base::MkdirAll(dir, kDirMode));
  std::string tmp = base::JoinPath(dir, std::string(kTempPrefix) + "XXXXXX");
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return base::PathError("open", tmp, errno);
  // From here on the temporary file goes whatever happens.
  struct RemoveTemp {
    const std::string& path;
    bool renamed = false;
    ~RemoveTemp() {
      if (!renamed) ::unlink(path.c_str());
    }
  } remove_temp{tmp};

  if (::fchmod(fd.get(), kFileMode) != 0) return base::PathError("chmod", tmp, errno);
  RZ_TRY(base::WriteAllNoSigpipe(fd.get(), text, tmp));
  if (::fsync(fd.get()) != 0) return base::PathError("sync", tmp, errno);
  if (::close(fd.Release()) != 0) return base::PathError("close", tmp, errno);
  const int renamed = rename_ ? rename_(tmp, path_) : SystemRename(tmp, path_);
  if (renamed != 0) return base::SyscallError("rename " + tmp + " " + path_, errno);
  remove_temp.renamed = true;
  // Makes the rename itself durable; a file system that refuses fsync on a folder has the
  // content safe already.
  if (base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) ::fsync(dfd.get());
  return base::OkStatus();
}

}  // namespace rezaza::remoteaccess
