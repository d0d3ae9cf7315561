/*
 * Hands out a named secret from a key file or a keychain item, and generates one only when no copy
 * is found and nothing says that one existed. Open reads the marker first and settles the backend:
 * with keychain_ set, LoadOrCreate takes the keychain path, with it null the file path. The
 * keychain path also migrates, copying a key file into an item, reading it back and recording it
 * in the marker before the file goes. moveToFiles does the reverse and removes the marker last. In
 * both directions the old copy is deleted only after the new one has been compared, so an
 * interrupted move leaves a usable key.
 */
#include "secretstore/secret_store.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/os_error.h"
#include "secretstore/file_ops.h"
#include "secretstore/marker.h"

namespace rezaza::secretstore {
namespace {

namespace keychain = platform::keychain;

constexpr mode_t kSecretDirMode = 0700;
constexpr unsigned kSecretFileMode = 0600;

// The error already names the folder, so callers return it as it is instead of wrapping it again.
base::Status MakeParentDir(const std::string& path) {
  const std::string dir = ParentDir(path);
  if (auto made = base::MkdirAll(dir, kSecretDirMode); !made.ok()) {
    return base::Wrap(made.error(), fmt::format("creating {}", dir));
  }
  return base::OkStatus();
}

// Replaces the content of a secret file, creating its folder when needed.
base::Status writeSecretFile(const std::string& path, std::string_view value) {
  if (auto made = MakeParentDir(path); !made.ok()) return made;
  // Overwrites what is at the path, unlike the exclusive create in fileLoadOrCreate: when secrets
  // move back to files, the keychain item is the copy that counts.
  if (auto written = WriteFileInPlace(path, value, kSecretFileMode); !written.ok()) {
    return base::Wrap(written.error(), fmt::format("writing {}", path));
  }
  return base::OkStatus();
}

// Used by both load paths, and only after storage has answered "not found" rather than failed in
// some other way.
base::Error missingKeyError(std::string_view name, const std::string& path) {
  return base::Errorf(
      "{} ({}) is missing, but data sealed with it exists; refusing to generate a new key, "
      "which would leave that data unreadable (restore the key file, or remove the sealed "
      "data to start over)",
      name, path);
}

}  // namespace

// The keychain path looks for files to migrate at these same paths. Changing one would make an
// existing key look missing, and a new key could then be generated beside it.
std::string LegacyPath(std::string_view claude_dir, std::string_view name) {
  if (name == kConnectorKeyName) return base::JoinPath(claude_dir, "connector_encryption.key");
  const std::string program_dir = base::JoinPath(claude_dir, "rezaza");
  if (name == kMfaKeyName) return base::JoinPath(program_dir, "mfa_encryption.key");
  return base::JoinPath(base::JoinPath(program_dir, "secrets"), name);
}

Store::Store(std::string claude_dir, LogFunc logf)
    : claude_dir_(std::move(claude_dir)), logf_(std::move(logf)) {}

std::string Store::Backend() const { return keychain_ ? keychain_->Name() : "file"; }

// The directory is part of the account so that two claude directories keep separate items, for
// example "mfa-encryption-key@/home/u/.claude". Its text is used just as the store received it, so
// another spelling of the same folder names another item.
std::string Store::account(std::string_view name) const { return fmt::format("{}@{}", name, claude_dir_); }

void Store::logf(std::string_view line) const {
  if (logf_) {
    logf_(line);
  } else {
    LogPlain(line);
  }
}

base::Result<std::string> Store::LoadOrCreate(std::string_view name, const Generator& generate,
                                              const Validator& validate,
                                              const SealedDataCheck& sealed_data) {
  // Makes "find nothing, then generate" one step; without it two threads could each create a key.
  // The lock is not recursive and is held while the callbacks run, so generate, validate and
  // sealed_data must not call LoadOrCreate on this store. Other processes are not held off by it.
  std::lock_guard lock(mu_);
  if (keychain_) return keychainLoadOrCreate(name, generate, validate, sealed_data);
  return fileLoadOrCreate(name, generate, validate, sealed_data);
}

base::Result<std::string> Store::readKeyFile(const std::string& path) const {
  // Starts at the wanted mode, so a line is logged only when ReadKeyFile reports a different one,
  // such as 0644.
  unsigned found_mode = kSecretFileMode;
  auto value = ReadKeyFile(path, kSecretFileMode, &found_mode);
  if (value.ok() && found_mode != kSecretFileMode) {
    logf(fmt::format("secretstore: {} had mode {:04o}; its mode is now 0600", path, found_mode));
  }
  return value;
}

base::Result<std::string> Store::fileLoadOrCreate(std::string_view name, const Generator& generate,
                                                  const Validator& validate,
                                                  const SealedDataCheck& sealed_data) {
  const std::string path = LegacyPath(claude_dir_, name);
  auto stored = readKeyFile(path);
  if (stored.ok()) {
    // A stored key that fails the check ends the load with an error; it is not overwritten by a
    // fresh one.
    if (validate) {
      if (auto valid = validate(*stored); !valid.ok()) return valid.error();
    }
    return std::move(*stored);
  }
  // Only "does not exist" may lead to a new key. Any other read error leaves open whether a key is
  // there, and generating then could abandon one that is in use.
  if (!base::IsNotExist(stored.error())) return base::Wrap(stored.error(), fmt::format("reading {}", path));
  if (sealed_data && sealed_data()) return missingKeyError(name, path);

  auto value = generate();
  if (!value.ok()) return value.error();
  if (auto made = MakeParentDir(path); !made.ok()) return made.error();
  // Created exclusively: when another process made the key between our read and this
  // write, its key may already be sealing data, so it is kept and used instead of ours.
  auto created = CreateFileExclusive(path, *value, kSecretFileMode);
  if (created.ok()) return value;
  if (!IsExist(created.error())) {
    return base::Wrap(created.error(), fmt::format("writing {}", path));
  }
  // The other process's file goes through the same mode handling and validation as any stored key,
  // and our generated value is dropped.
  auto theirs = readKeyFile(path);
  if (!theirs.ok()) return base::Wrap(theirs.error(), fmt::format("reading {}", path));
  if (validate) {
    if (auto valid = validate(*theirs); !valid.ok()) return valid.error();
  }
  return std::move(*theirs);
}

base::Result<std::string> Store::keychainLoadOrCreate(std::string_view name, const Generator& generate,
                                                      const Validator& validate,
                                                      const SealedDataCheck& sealed_data) {
  const std::string acct = account(name);
  const std::string file = LegacyPath(claude_dir_, name);

  auto item = keychain_->Get(acct);
  if (item.ok()) {
    // A rejected item stops the load here; the key file is not tried in its place, even if it
    // still exists.
    if (validate) {
      if (auto valid = validate(*item); !valid.ok()) {
        return base::Wrap(valid.error(), fmt::format("keychain item {}", name));
      }
    }
    // A file can still be here when an earlier migration stored the item but did not get as far as
    // removing it. Only an identical copy is deleted, since a differing one may be the last copy
    // of a key that sealed data. A file that cannot be read is passed over, because the item is
    // enough.
    if (auto on_disk = readKeyFile(file); on_disk.ok()) {
      if (*on_disk == *item) {
        if (auto removed = RemoveFile(file); !removed.ok()) {
          logf(fmt::format("secretstore: could not remove {} after migration: {}", file,
                           removed.error().message()));
        }
      } else {
        logf(
            fmt::format("secretstore: {} differs from the keychain copy of {}; leaving it in place "
                        "\u2014 data encrypted with it may be unreadable",
                        file, name));
      }
    }
    // The item is authoritative whether or not the marker can be updated now.
    (void)RecordInMarker(claude_dir_, name);
    return std::move(*item);
  }
  // As with files, an error other than "not found" does not prove the item absent, so neither the
  // key file nor a new key may stand in for it.
  if (!keychain::IsSecretNotFound(item.error())) {
    return base::Wrap(item.error(), fmt::format("reading {} from the keychain", name));
  }

  auto on_disk = readKeyFile(file);
  if (on_disk.ok()) {
    // Checked before anything is stored, so a bad file is neither copied into the keychain nor
    // removed.
    if (validate) {
      if (auto valid = validate(*on_disk); !valid.ok()) return base::Wrap(valid.error(), file);
    }
    if (auto stored = storeVerified(acct, *on_disk); !stored.ok()) {
      return base::Wrap(stored.error(), fmt::format("migrating {} to the keychain", file));
    }
    // Recorded before the file is removed. If this fails the load fails too, but item and file
    // both remain: the next load finds the item, records it again and removes the matching file.
    if (auto recorded = RecordInMarker(claude_dir_, name); !recorded.ok()) {
      return base::Wrap(recorded.error(), fmt::format("recording migration of {}", name));
    }
    // A failed removal is only logged, since item and marker are already in place; the next load
    // compares the two copies and tries again.
    if (auto removed = RemoveFile(file); removed.ok()) {
      logf(fmt::format("secretstore: moved {} from {} into the macOS keychain", name, file));
    } else {
      logf(fmt::format("secretstore: migrated {} to the keychain but could not remove {}: {}", name, file,
                       removed.error().message()));
    }
    return std::move(*on_disk);
  }
  if (!base::IsNotExist(on_disk.error())) return base::Wrap(on_disk.error(), fmt::format("reading {}", file));

  // Neither item nor file exists. The marker tells a first start from a lost item: a listed name
  // once had a key in the keychain, and a new key could not open data sealed with the old one.
  if (auto marker = ReadMarker(claude_dir_); marker.ok() && marker->has_value()) {
    const auto& listed = (*marker)->secrets;
    if (std::find(listed.begin(), listed.end(), name) != listed.end()) {
      return base::Errorf(
          "{} is recorded in {} as stored in the keychain, but the keychain item is missing; "
          "refusing to generate a new key (restore the item, or delete the marker entry to start "
          "over and lose data encrypted with the old key)",
          name, MarkerPath(claude_dir_));
    }
  }
  // Second guard, for names that the marker does not list.
  if (sealed_data && sealed_data()) return missingKeyError(name, file);
  auto value = generate();
  if (!value.ok()) return value.error();
  if (auto stored = storeVerified(acct, *value); !stored.ok()) {
    return base::Wrap(stored.error(), fmt::format("storing {} in the keychain", name));
  }
  // On failure the new key is not handed out, so the caller has sealed nothing with it. The item
  // stays in the keychain and the next load picks it up.
  if (auto recorded = RecordInMarker(claude_dir_, name); !recorded.ok()) {
    return base::Wrap(recorded.error(), fmt::format("recording {}", name));
  }
  return value;
}

// Writes the item, reads it back and compares. A failed Set returns at once; a failed or differing
// read-back deletes the item and returns that failure, even if the delete fails as well.
base::Status Store::storeVerified(std::string_view acct, std::string_view value) {
  if (auto set = keychain_->Set(acct, value); !set.ok()) return set;
  auto back = keychain_->Get(acct);
  base::Error failure;
  if (!back.ok()) {
    failure = base::Wrap(back.error(), "read-back failed");
  } else if (*back != value) {
    failure = base::Error("read-back returned a different value");
  } else {
    return base::OkStatus();
  }
  // Callers store only where no item existed. An item that does not read back as written
  // would win over the file (or be taken for the key) on the next start, so it is removed.
  if (auto deleted = keychain_->Delete(acct); !deleted.ok()) {
    logf(fmt::format("secretstore: could not delete unverified keychain item {}: {}", acct,
                     deleted.error().message()));
  }
  return failure;
}

// Each listed secret is read, written to its file, compared and only then deleted from the
// keychain. An error stops the loop with the marker still in place, so the next start in file mode
// can run the move again.
base::Status Store::moveToFiles() {
  auto read = ReadMarker(claude_dir_);
  if (!read.ok()) return read.error();
  const std::string marker_path = MarkerPath(claude_dir_);
  if (read->has_value()) {
    for (const auto& name : (*read)->secrets) {
      auto item = keychain_->Get(account(name));
      if (!item.ok()) {
        // The secret may have been moved by an earlier run that stopped before the marker was
        // removed, so a missing item is skipped and its file left alone.
        if (keychain::IsSecretNotFound(item.error())) continue;
        return base::Wrap(item.error(), fmt::format("reading {}", name));
      }
      const std::string path = LegacyPath(claude_dir_, name);
      if (auto written = writeSecretFile(path, *item); !written.ok()) return written;
      auto back = base::ReadFile(path);
      if (!back.ok() || *back != *item) return base::Errorf("verifying {} failed", path);
      if (auto deleted = keychain_->Delete(account(name)); !deleted.ok()) {
        logf(fmt::format("secretstore: wrote {} but could not delete the keychain item: {}", path,
                         deleted.error().message()));
      }
      logf(fmt::format("secretstore: moved {} from the macOS keychain to {}", name, path));
    }
  }
  // Comes last because a marker that is still present makes Open use the keychain again. One that
  // is already gone counts as removed.
  if (auto removed = RemoveFile(marker_path); !removed.ok() && !base::IsNotExist(removed.error())) {
    return removed.error();
  }
  return base::OkStatus();
}

base::Result<std::shared_ptr<Store>> Open(std::string claude_dir, Mode mode,
                                          std::shared_ptr<keychain::Backend> backend, keychain::Probe probe,
                                          LogFunc logf) {
  if (claude_dir.empty()) return base::Error("secretstore: empty claude dir");
  auto marker = ReadMarker(claude_dir);
  // Taking an unreadable marker for an absent one could select files while the keys are in the
  // keychain.
  if (!marker.ok()) return marker.error();

  // The constructor is private and open to this function as a friend; std::make_shared could not
  // call it. claude_dir is moved from here, so later code reads store->claude_dir_.
  std::shared_ptr<Store> store(new Store(std::move(claude_dir), std::move(logf)));
  if (marker->has_value()) {
    const std::string marker_path = MarkerPath(store->claude_dir_);
    if (!backend) {
      base::Error missing(
          "the macOS keychain backend is not available in this build (it needs macOS and the "
          "native keychain bridge)");
      return base::Errorf(
                 "secrets are stored in the macOS keychain ({}) but {}; run a darwin build of "
                 "rezaza with REZAZA_SECRET_STORE=file to move them back to files",
                 marker_path, missing.message())
          .WithCause(missing);
    }
    // Set even for file mode, because moveToFiles reads the items through it. It is reset straight
    // after the move, so the returned store works on files.
    store->keychain_ = std::move(backend);
    if (mode == Mode::kFile) {
      auto moved = store->moveToFiles();
      store->keychain_.reset();
      if (!moved.ok()) return base::Wrap(moved.error(), "moving secrets from the keychain back to files");
      store->reason_ = "REZAZA_SECRET_STORE=file (moved from keychain)";
    } else {
      store->reason_ = "secrets were moved to the keychain earlier (" + marker_path + ")";
    }
    return store;
  }

  // Without a marker the mode alone decides. A branch that leaves keychain_ null selects files.
  switch (mode) {
    case Mode::kFile:
      store->reason_ = "file mode selected";
      break;
    case Mode::kKeychain:
      if (backend) {
        store->keychain_ = std::move(backend);
        store->reason_ = "keychain mode selected";
        // Here the probe only adds a warning, as the keychain was asked for explicitly; in auto
        // mode its answer decides.
        if (probe) {
          auto answer = probe();
          if (!answer.protects) {
            store->logf(fmt::format("secretstore: keychain selected, but protection is limited: {}",
                                    answer.explanation));
          }
        }
      } else {
        store->reason_ = "keychain requested but unavailable in this build; using files";
        store->logf(fmt::format("secretstore: {}", store->reason_));
      }
      break;
    // Auto takes the keychain only when there is a backend, a probe, and an answer that it
    // protects. The answer stays in scope for the final else, which quotes its explanation.
    case Mode::kAuto:
      if (!backend) {
        store->reason_ = "auto: no keychain backend in this build";
      } else if (!probe) {
        store->reason_ = "auto: protection unknown; using files";
      } else if (auto answer = probe(); answer.protects) {
        store->keychain_ = std::move(backend);
        store->reason_ = "auto: " + answer.explanation;
      } else {
        store->reason_ =
            "auto: " + answer.explanation + "; using files (set REZAZA_SECRET_STORE=keychain to opt in)";
      }
      break;
  }
  return store;
}

}  // namespace rezaza::secretstore
