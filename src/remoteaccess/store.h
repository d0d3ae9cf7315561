// The settings file of remote access, <claude dir>/rezaza/remote_access.json: the settings
// as JSON, sealed with AES-256-GCM under the 32-byte connector key, inside a small outer
// record {"version":1,"ciphertext":"<base64 of nonce, ciphertext and tag>"}.
//
// Threading: one Store per process (the manager's); Load and Save are safe from any thread
// and exclude each other through the store's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remoteaccess/settings.h"

namespace rezaza::connectors {
class ConnectorKey;
}  // namespace rezaza::connectors

namespace rezaza::remoteaccess {

inline constexpr std::string_view kSettingsFileName = "remote_access.json";
// A settings file past this size is not read (it reads as corrupt).
inline constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;
inline constexpr std::size_t kStoreKeyBytes = 32;

// <claude_dir>/rezaza/remote_access.json.
std::string SettingsPath(std::string_view claude_dir);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // The stored settings. A missing file gives empty settings with protection mode "none".
  // Errors (the caller then works with empty settings):
  //   - the read error unchanged ("open <path>: permission denied", "read <path>: is a
  //     directory"; a dangling link at the path is a read error, not a missing file);
  //   - "remote access settings file is corrupt": a file past kMaxSettingsFileBytes, a
  //     broken outer record, a version other than 1, broken base64 or broken settings JSON;
  //   - "remote access settings could not be decrypted (was the encryption key
  //     replaced?)": the ciphertext does not open under this key.
  base::Result<Settings> Load();

  // Writes `settings` with UpdatedAt set to now (UTC): a fresh nonce each time, the folder
  // made 0700 when missing, a temporary ".remote_access-*" file of mode 0600 in the same
  // folder written, flushed and renamed over the file (a link there is replaced, never
  // written through). On any failure the step's error is returned, the temporary file is
  // gone and the old file is as it was.
  base::Status Save(Settings settings);

  // Replaces the rename of Save (returns 0 or sets errno and returns -1).
  void SetRenameForTesting(std::function<int(const std::string& from, const std::string& to)> rename);

 private:
  friend base::Result<std::unique_ptr<Store>> NewStore(std::string path, std::string_view key);
  Store(std::string path, std::string key) : path_(std::move(path)), key_(std::move(key)) {}

  // nonce || ciphertext || tag of `plaintext`.
  base::Result<std::string> seal(std::string_view plaintext) const;
  base::Result<std::string> open(std::string_view sealed) const;
  // The file's bytes; nullopt when nothing is at the path.
  base::Result<std::optional<std::string>> readFile() const;

  const std::string path_;
  const std::string key_;  // own copy of the key
  std::mutex mu_;          // Serialises Load and Save, and guards rename_.
  std::function<int(const std::string&, const std::string&)> rename_;
};

// A store of the file `path` under `key`, which must be 32 bytes, else "remote access store:
// key must be 32 bytes, got N". The store keeps its own copy of the key.
base::Result<std::unique_ptr<Store>> NewStore(std::string path, std::string_view key);

// A store under the connector key. A key that could not be loaded makes no store: the error
// "remote access settings are unavailable: <why the key failed>" is returned instead, so
// nothing is ever sealed under a stand-in key over a file the real key still opens.
base::Result<std::unique_ptr<Store>> NewStoreWithConnectorKey(std::string path,
                                                              const connectors::ConnectorKey& key);

}  // namespace rezaza::remoteaccess
