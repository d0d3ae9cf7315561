// The sidecar's SSH key pair: an Ed25519 key made once per user and shared by the command
// line, the terminal UI and the agent tools; the pods accept it for "root".
//
//   <key>      0600  the private key, OpenSSH format, unencrypted, comment "rezaza-gpu-sidecar"
//   <key>.pub  0644  "ssh-ed25519 <base64> rezaza-gpu-sidecar\n"
//
// Threading: safe from any thread and from several processes at once (see EnsureSSHKey).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct ssh_key_struct* ssh_key;

namespace rezaza::gpu {

inline constexpr std::string_view kKeyComment = "rezaza-gpu-sidecar";
// How long a caller that finds a private key made moments ago waits for its maker to put
// the matching public key beside it.
inline constexpr std::chrono::milliseconds kKeyMakerWait{2000};

// Returns the public key line (the .pub file's content without surrounding white space).
// When nothing is at the private key's path, makes the pair: the folder (0700) and its
// parents, then both files, published so that of several processes making a key at once
// exactly one pair wins and every caller returns its line. Errors: "SSH key exists but
// failed to read public key %s: %w", "failed to create SSH key directory %s: %w",
// "failed to generate ed25519 key: %w", "failed to marshal private key: %w", "failed to
// write private key: %w", "failed to create SSH public key: %w", "failed to write public
// key: %w".
base::Result<std::string> EnsureSSHKey(std::string_view private_key_path);

// The key of an OpenSSH private key file's text; a key protected by a pass phrase fails
// with "ssh: this private key is passphrase protected" (never asking for one), other text
// with "ssh: no key found". The caller frees the key with ssh_key_free.
base::Result<ssh_key> ParsePrivateKey(std::string_view text);

}  // namespace rezaza::gpu
