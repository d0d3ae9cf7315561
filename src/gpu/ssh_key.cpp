#include "gpu/ssh_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/try.h"
#include "base/unique_fd.h"

namespace rezaza::gpu {
namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::chrono::milliseconds kKeyMakerPoll{10};

// The seed and public half of an Ed25519 key; the seed is wiped when it goes.
struct Ed25519Key {
  std::string seed;
  std::string pub;
  ~Ed25519Key() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

base::Result<Ed25519Key> generateEd25519() {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                      EVP_PKEY_free);
  if (!pkey) return base::Error("key generation failed");
  Ed25519Key key;
  key.seed.resize(32);
  key.pub.resize(32);
  std::size_t seed_len = 32, pub_len = 32;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), reinterpret_cast<unsigned char*>(key.seed.data()), &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(key.pub.data()), &pub_len) != 1 ||
      seed_len != 32 || pub_len != 32) {
    return base::Error("cannot read the generated key");
  }
  return key;
}

void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

std::string publicBlob(const Ed25519Key& key) {
  std::string blob;
  putString(blob, kKeyType);
  putString(blob, key.pub);
  return blob;
}

// The OpenSSH private-key format ("openssh-key-v1"), unencrypted: the public blob, then a
// section with two equal check words, the key, its comment and padding to 8 bytes.
base::Result<std::string> marshalPrivateKey(const Ed25519Key& key, std::string_view comment) {
  std::string check = RZ_TRY(base::RandomBytes(4));
  std::string section;
  section += check;
  section += check;
  putString(section, kKeyType);
  putString(section, key.pub);
  putString(section, key.seed + key.pub);
  putString(section, comment);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;

  std::string blob("openssh-key-v1\0", 15);
  putString(blob, "none");  // cipher
  putString(blob, "none");  // key derivation
  putString(blob, "");      // its options
  putU32(blob, 1);
  putString(blob, publicBlob(key));
  putString(blob, section);
  OPENSSL_cleanse(section.data(), section.size());

  std::string b64 = base::Base64Encode(blob);
  OPENSSL_cleanse(blob.data(), blob.size());
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    pem.append(b64, i, 70);
    pem += '\n';
  }
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return pem;
}

// A new file (never an existing one, never through a link) holding `data` with exactly
// `mode`, flushed to disk.
base::Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::PathError("open", path, errno);
  base::UniqueFd owned(fd);
  if (::fchmod(fd, mode) != 0) return base::PathError("chmod", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("write", path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return base::PathError("sync", path, errno);
  return base::OkStatus();
}

std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The Base64 blob of the public half of the private key at `path`, when it is a key this
// code can read without a pass phrase.
std::optional<std::string> publicBlobOf(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto key = ParsePrivateKey(*text);
  OPENSSL_cleanse(text->data(), text->size());
  if (!key) return std::nullopt;
  std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> priv(*key, ssh_key_free);
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(priv.get(), &pub) != SSH_OK) return std::nullopt;
  std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> pub_owned(pub, ssh_key_free);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pub, &b64) != SSH_OK) return std::nullopt;
  std::string out(b64);
  ssh_string_free_char(b64);
  return out;
}

// The public key line of a present private key. A private key published moments ago may
// still wait for its maker to put the public key beside it (or to replace a stale one):
// such a key is read and the public file awaited, for at most kKeyMakerWait, until it
// holds the key's own public half.
base::Result<std::string> readPublicKey(const std::string& path, const std::string& pub_path,
                                        const struct stat& st) {
  std::optional<std::string> expected;
  if (S_ISREG(st.st_mode)) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto age = std::chrono::seconds(now.tv_sec - st.st_ctim.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - st.st_ctim.tv_nsec);
    if (age < kKeyMakerWait) expected = publicBlobOf(path);
  }
  const auto deadline = std::chrono::steady_clock::now() + kKeyMakerWait;
  while (true) {
    auto text = base::ReadFile(pub_path);
    std::string line = text ? std::string(trimSpace(*text)) : std::string();
    if (text && expected) {
      std::string_view rest = std::string_view(line).substr(std::min(line.size(), line.find(' ') + 1));
      if (rest.substr(0, rest.find(' ')) == *expected) return line;
    }
    if (!expected || std::chrono::steady_clock::now() >= deadline) {
      if (text) return line;
      return base::Wrap(text.error(), "SSH key exists but failed to read public key " + pub_path);
    }
    std::this_thread::sleep_for(kKeyMakerPoll);
  }
}

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

base::Result<ssh_key> ParsePrivateKey(std::string_view text) {
  struct Probe {
    bool asked = false;
  } probe;
  // Asked for a pass phrase: note it and give none, so nothing ever prompts.
  auto refuse = [](const char*, char*, size_t, int, int, void* userdata) -> int {
    static_cast<Probe*>(userdata)->asked = true;
    return -1;
  };
  std::string owned(text);
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(owned.c_str(), nullptr, refuse, &probe, &key);
  OPENSSL_cleanse(owned.data(), owned.size());
  if (rc != SSH_OK || key == nullptr) {
    return base::Error(probe.asked ? "ssh: this private key is passphrase protected" : "ssh: no key found");
  }
  return key;
}

base::Result<std::string> EnsureSSHKey(std::string_view private_key_path) {
  const std::string path(private_key_path);
  const std::string pub_path = path + ".pub";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return readPublicKey(path, pub_path, st);

  const std::string dir = parentDir(path);
  RZ_TRY_WRAP(base::MkdirAll(dir, 0700), "failed to create SSH key directory " + dir);
  Ed25519Key key = RZ_TRY_WRAP(generateEd25519(), "failed to generate ed25519 key");
  std::string pem = RZ_TRY_WRAP(marshalPrivateKey(key, kKeyComment), "failed to marshal private key");
  const std::string line = std::string(kKeyType) + " " + base::Base64Encode(publicBlob(key)) + " " +
                           std::string(kKeyComment);

  // Both files are written under names of their own, then the private key is published
  // with link(), which fails when a key is there already: of several processes making a
  // key at once exactly one wins, and the others drop their pair and read the winner's
  // public key, so a launch never registers a public key whose private half was replaced.
  const std::string suffix = ".tmp-" + RZ_TRY_WRAP(base::RandomHex(8), "failed to write private key");
  const std::string priv_tmp = path + suffix;
  const std::string pub_tmp = pub_path + suffix;
  auto st_priv = writeNewFile(priv_tmp, pem, 0600);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!st_priv) {
    ::unlink(priv_tmp.c_str());
    return base::Wrap(st_priv.error(), "failed to write private key");
  }
  if (auto st_pub = writeNewFile(pub_tmp, line + "\n", 0644); !st_pub) {
    ::unlink(priv_tmp.c_str());
    ::unlink(pub_tmp.c_str());
    return base::Wrap(st_pub.error(), "failed to write public key");
  }
  const int linked = ::link(priv_tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(priv_tmp.c_str());
  if (linked == 0) {
    if (::rename(pub_tmp.c_str(), pub_path.c_str()) != 0) {
      const int err = errno;
      ::unlink(pub_tmp.c_str());
      return base::Wrap(base::PathError("rename", pub_path, err), "failed to write public key");
    }
    return line;
  }
  ::unlink(pub_tmp.c_str());
  if (link_errno != EEXIST) {
    return base::Wrap(base::PathError("link", path, link_errno), "failed to write private key");
  }
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Wrap(base::PathError("stat", path, errno), "SSH key exists but failed to read public key " + pub_path);
  }
  return readPublicKey(path, pub_path, st);
}

}  // namespace rezaza::gpu
