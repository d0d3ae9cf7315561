// The pods' host keys, trusted on first use, in a file of OpenSSH's known-hosts format so
// that the `ssh` program reads the same entries: "[host]:port type base64" (a bare host for
// port 22), one line per entry. Lines this code cannot read (comments, markers, wildcard
// patterns, garbage) never match and are kept as they are; hashed names ("|1|salt|hash")
// are matched.
//
// Threading: safe from any thread and from several processes; every change of the file
// happens under an exclusive flock of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rezaza::gpu {

// The largest known-hosts file read.
inline constexpr std::size_t kMaxKnownHostsBytes = 1 << 20;

// A host as the control plane may hand it out: a DNS name or an IP literal (letters,
// digits, ".", "-", ":"), not beginning with "-", so it can never pass for an option of a
// command line or break a line of the known-hosts file.
bool ValidSSHHost(std::string_view host);
bool ValidSSHPort(std::int64_t port);

// The name an entry for host and port carries: "host" for port 22, else "[host]:port".
std::string KnownHostName(std::string_view host, int port);

struct HostKey {
  std::string type;    // "ssh-ed25519"
  std::string base64;  // the key blob in Base64
};

// Accepts `key` for host and port when the file records it (among the keys it records for
// them) or records nothing for them; in the second case the entry is added (the file is
// made with mode 0600 when missing). Otherwise fails with "host key for <name> does not
// match the one recorded in <path>". Host and port must be valid.
base::Status CheckKnownHost(const std::string& path, std::string_view host, int port, const HostKey& key);

// Drops every entry for host and port; a missing file is no error.
base::Status ForgetKnownHost(const std::string& path, std::string_view host, int port);

}  // namespace rezaza::gpu
