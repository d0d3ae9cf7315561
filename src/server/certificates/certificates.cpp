/*
 * Picks, makes and replaces the certificate and key files the server uses for TLS, in two kinds
 * that live side by side in one folder: a pair made by the mkcert tool and a self-signed pair.
 * SetupTLS is the start-up path: it decides whether TLS is on, then has a CertificateManager reuse
 * a valid pair or make one. RegenerateCertificates makes a new pair whatever the state of the old
 * one, going through PendingFile so that the files in use are replaced by renames. The state
 * shared between calls is the files on disk, looked at afresh each time, and an mkcert pair takes
 * precedence over a self-signed one.
 */
#include "server/certificates/certificates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/run_capture.h"
#include "base/try.h"
#include "logging/logger.h"
#include "server/config/config.h"
#include "server/console.h"
#include "server/text.h"

namespace rezaza::server {
namespace {

constexpr mode_t kCertsDirMode = 0700;
constexpr mode_t kCertFilePerm = 0600;

// Any stat failure counts as absent, so a path that cannot be reached reads the same as a missing
// file.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> FindMkcert() { return base::LookPath("mkcert"); }

base::Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::PathError("chmod", path, errno);
  return base::OkStatus();
}

// A file being made beside `final_path` (mode 0600, a unique name in the same folder),
// renamed over it by Commit and removed when dropped uncommitted.
class PendingFile {
 public:
  // mkstemp writes the chosen name back into templ, so the string passed on is the real path. The
  // descriptor is closed at once because the generators are given a path and write the file
  // themselves; the empty file just reserves the name. Staying in the target's folder keeps the
  // later rename within one file system.
  static base::Result<PendingFile> Create(const std::string& final_path) {
    std::string templ = final_path + ".new-XXXXXX";
    int fd = ::mkstemp(templ.data());  // mode 0600
    if (fd < 0) return base::PathError("open", templ, errno);
    ::close(fd);
    return PendingFile(final_path, std::move(templ));
  }
  PendingFile(PendingFile&& other) noexcept : final_(std::move(other.final_)), path_(std::move(other.path_)) {
    // A moved-from string has no guaranteed content, so the path is cleared explicitly; otherwise
    // the destructor of the emptied object could delete the file that the new owner still needs.
    other.path_.clear();
  }
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile() {
    // An empty path means there is nothing to remove: the file was committed or handed to another
    // PendingFile.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  base::Status Commit() {
    if (::rename(path_.c_str(), final_.c_str()) != 0) return base::PathError("rename", path_, errno);
    // Reached only after a successful rename. When the rename fails the path stays set, so the
    // destructor still removes the unfinished file.
    path_.clear();
    return base::OkStatus();
  }

 private:
  PendingFile(std::string final_path, std::string path) : final_(std::move(final_path)), path_(std::move(path)) {}
  std::string final_;
  std::string path_;
};

}  // namespace

// Members are initialised in declaration order, so certs_dir_ must stay declared ahead of the four
// paths built from it.
CertificateManager::CertificateManager(std::string_view claude_dir)
    : certs_dir_(base::JoinPath(base::JoinPath(claude_dir, kConfigDirName), "certs")),
      cert_file_(base::JoinPath(certs_dir_, "server.crt")),
      key_file_(base::JoinPath(certs_dir_, "server.key")),
      mkcert_cert_(base::JoinPath(certs_dir_, "localhost.pem")),
      mkcert_key_(base::JoinPath(certs_dir_, "localhost-key.pem")) {}

std::unique_ptr<CertificateManager> NewCertificateManager(std::string_view claude_dir) {
  return std::make_unique<CertificateManager>(claude_dir);
}

// Half a pair counts as none. This tests presence only; expiry is judged separately by
// validateCertificateFile.
bool CertificateManager::HasMkcertCerts() const { return FileExists(mkcert_cert_) && FileExists(mkcert_key_); }
bool CertificateManager::HasSelfSignedCerts() const { return FileExists(cert_file_) && FileExists(key_file_); }

// Fills in paths and flags without touching the disk, so callers establish first that the pair
// exists.
TLSConfig CertificateManager::MkcertResult() const {
  return {.CertPath = mkcert_cert_, .KeyPath = mkcert_key_, .Enabled = true,
          .CertType = std::string(kCertTypeMkcert), .IsTrusted = true};
}
TLSConfig CertificateManager::SelfSignedResult() const {
  return {.CertPath = cert_file_, .KeyPath = key_file_, .Enabled = true,
          .CertType = std::string(kCertTypeSelfSigned), .IsTrusted = false};
}

// Tries four sources in order: a valid mkcert pair, a newly made mkcert pair, a valid self-signed
// pair, a new self-signed pair. An mkcert failure is logged and falls through; only failing to
// create the folder or to make the self-signed pair reaches the caller. With mkcert installed, an
// existing self-signed pair is therefore considered only after a new mkcert attempt has failed.
base::Result<TLSConfig> CertificateManager::EnsureCertificates() const {
  RZ_TRY_WRAP(base::MkdirAll(certs_dir_, kCertsDirMode), "failed to create certs directory");

  if (HasMkcertCerts()) {
    internal::CertValidity v = internal::validateCertificateFile(mkcert_cert_);
    if (v.valid) {
      // A certificate near its end is still used; the warning does not trigger renewal. Quiet mode
      // silences the console, while the log lines are written either way.
      if (!quiet_ && v.days_until_expiry < kCertExpiryWarningDays) {
        ConsolePrint(ConsoleLabel::kWarning,
                     fmt::format("mkcert certificate expires in {} days. Consider regenerating with 'rezaza cert "
                                 "--regenerate'\n",
                                 v.days_until_expiry));
      }
      if (!quiet_) ConsolePrint(ConsoleLabel::kSuccess, "Using existing mkcert certificates (trusted)");
      logging::Info("Using existing mkcert certificates (expires in {} days)", v.days_until_expiry);
      return MkcertResult();
    }
    logging::Info("Existing mkcert certificate is invalid or expired");
  }

  if (!FindMkcert().ok()) {
    logging::Info("mkcert not installed, using self-signed certificates");
  } else {
    logging::Info("mkcert detected - generating trusted certificates");
    base::Status made = GenerateMkcertCert();
    if (made.ok()) {
      if (!quiet_) ConsolePrint(ConsoleLabel::kSuccess, "Trusted mkcert certificates generated successfully");
      logging::Info("Trusted mkcert certificates generated successfully");
      return MkcertResult();
    }
    logging::Warning("Failed to generate mkcert certificate: {}", made.error().message());
    logging::Info("Falling back to self-signed certificate");
  }

  if (HasSelfSignedCerts()) {
    internal::CertValidity v = internal::validateCertificateFile(cert_file_);
    if (v.valid) {
      if (!quiet_ && v.days_until_expiry < kCertExpiryWarningDays) {
        ConsolePrint(ConsoleLabel::kWarning,
                     fmt::format("Self-signed certificate expires in {} days. Consider regenerating.\n",
                                 v.days_until_expiry));
      }
      logging::Info("Using existing self-signed certificate (expires in {} days)", v.days_until_expiry);
      return SelfSignedResult();
    }
    logging::Info("Existing self-signed certificate is invalid or expired");
  }

  logging::Info("Generating self-signed TLS certificate");
  RZ_TRY_WRAP(internal::generateSelfSignedCert(cert_file_, key_file_), "failed to generate certificate");
  if (!quiet_) ConsolePrint(ConsoleLabel::kSuccess, "Self-signed certificate generated successfully");
  logging::Info("Self-signed certificate generated successfully");
  return SelfSignedResult();
}

base::Status CertificateManager::GenerateMkcertCert() const { return GenerateMkcertCert(mkcert_cert_, mkcert_key_); }

// Both mkcert runs share one deadline, so time spent on the CA root query is taken from the time
// left for generation.
base::Status CertificateManager::GenerateMkcertCert(const std::string& cert_path, const std::string& key_path) const {
  std::string mkcert = RZ_TRY_WRAP(FindMkcert(), "mkcert not properly installed");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kMkcertTimeout);
  auto caroot = base::RunCapture(ctx, {.path = mkcert, .args = {"-CAROOT"}});
  if (!caroot.ok()) return base::Wrap(caroot.error(), "mkcert not properly installed");
  if (base::Status st = caroot->Check(); !st.ok()) return base::Wrap(st.error(), "mkcert not properly installed");
  // The output is trimmed first, because a bare newline would otherwise pass for a path.
  if (TrimSpace(caroot->stdout_text).empty()) {
    return base::Error("mkcert CA root not found - run 'mkcert -install' first");
  }

  // The names cover loopback use only: a client reaching the server under another host name or
  // address gets a name mismatch. Error output is merged into standard output so that the failure
  // message below can quote it.
  auto run = base::RunCapture(ctx, {.path = mkcert,
                                    .args = {"-cert-file", cert_path, "-key-file", key_path, "localhost",
                                             "127.0.0.1", "::1"},
                                    .stderr_mode = base::Stdio::kStdout});
  // Folds two failures into one status: no result at all, or a result that Check rejects. Without
  // a result there is no output to read, hence the empty string in the message.
  base::Status ran = run.ok() ? run->Check() : base::Status(run.error());
  if (!ran.ok()) {
    return base::Errorf("mkcert generation failed: {} - output: {}", ran.error().message(),
                        run.ok() ? run->stdout_text : std::string());
  }
  RZ_TRY_WRAP(Chmod(cert_path, kCertFilePerm), "failed to set cert permissions");
  RZ_TRY_WRAP(Chmod(key_path, kCertFilePerm), "failed to set key permissions");
  return base::OkStatus();
}

// Unlike EnsureCertificates, a failed mkcert run is returned as an error with no fallback;
// self-signed is chosen only when mkcert is not preferred or not found. After both renames the
// other kind's pair is deleted. That matters after a switch to self-signed, since a remaining
// valid mkcert pair would be picked first at the next start.
base::Status CertificateManager::RegenerateCertificates(bool prefer_mkcert) const {
  // The new pair is made beside the old one and renamed over it only once both files are
  // complete, so a failed mkcert or write leaves the server its working certificates.
  if (base::Status st = base::MkdirAll(certs_dir_, kCertsDirMode); !st.ok()) {
    return base::Wrap(st.error(), "failed to create certs directory");
  }
  const bool use_mkcert = prefer_mkcert && FindMkcert().ok();
  const std::string& cert_path = use_mkcert ? mkcert_cert_ : cert_file_;
  const std::string& key_path = use_mkcert ? mkcert_key_ : key_file_;
  const char* failed = use_mkcert ? "failed to generate mkcert certificates" : "failed to generate self-signed certificates";
  // Both are locals, so every early return below removes whichever temporary file has not been
  // committed.
  PendingFile cert = RZ_TRY_WRAP(PendingFile::Create(cert_path), failed);
  PendingFile key = RZ_TRY_WRAP(PendingFile::Create(key_path), failed);
  if (use_mkcert) {
    ConsolePrint(ConsoleLabel::kInfo, "Generating new mkcert certificates...");
    RZ_TRY_WRAP(GenerateMkcertCert(cert.path(), key.path()), failed);
  } else {
    ConsolePrint(ConsoleLabel::kInfo, "Generating new self-signed certificates...");
    RZ_TRY_WRAP(internal::generateSelfSignedCert(cert.path(), key.path()), failed);
  }
  // The key first: a certificate is only ever beside the key it was made for, or beside none.
  RZ_TRY_WRAP(key.Commit(), failed);
  RZ_TRY_WRAP(cert.Commit(), failed);
  ::unlink((use_mkcert ? cert_file_ : mkcert_cert_).c_str());
  ::unlink((use_mkcert ? key_file_ : mkcert_key_).c_str());
  ConsolePrint(ConsoleLabel::kInfo, "Removed existing certificates");
  ConsolePrint(ConsoleLabel::kSuccess, use_mkcert ? "Trusted mkcert certificates generated successfully"
                                                  : "Self-signed certificates generated successfully");
  return base::OkStatus();
}

// Reports the mkcert pair whenever both its files exist, even when it is expired and "valid" is
// false. With no pair, the path, expiry and trust fields are left out, so readers must not count
// on them.
nlohmann::json CertificateManager::GetCertificateInfo() const {
  nlohmann::json info = nlohmann::json::object();
  auto describe = [&](std::string_view type, const std::string& cert, const std::string& key, bool trusted) {
    internal::CertValidity v = internal::validateCertificateFile(cert);
    info["type"] = type;
    info["cert_path"] = cert;
    info["key_path"] = key;
    info["valid"] = v.valid;
    info["days_until_expiry"] = v.days_until_expiry;
    info["trusted"] = trusted;
  };
  if (HasMkcertCerts()) {
    describe(kCertTypeMkcert, mkcert_cert_, mkcert_key_, true);
  } else if (HasSelfSignedCerts()) {
    describe(kCertTypeSelfSigned, cert_file_, key_file_, false);
  } else {
    info["type"] = "none";
    info["valid"] = false;
  }
  info["mkcert_installed"] = FindMkcert().ok();
  return info;
}

// An empty optional means TLS is switched off, which is distinct from an error.
base::Result<std::optional<TLSConfig>> SetupTLS(const Config& config, std::string_view claude_dir, bool quiet) {
  const char* disable = std::getenv("REZAZA_DISABLE_TLS");
  // The variable can only turn TLS off, and only with the exact text "true": "1" or "TRUE" leaves
  // the configured value in force.
  if (!config.TLS.Enabled || (disable != nullptr && std::strcmp(disable, "true") == 0)) {
    return std::optional<TLSConfig>();
  }
  CertificateManager manager(claude_dir);
  manager.SetQuiet(quiet);
  TLSConfig tls = RZ_TRY_WRAP(manager.EnsureCertificates(), "failed to initialize TLS");
  return std::optional<TLSConfig>(std::move(tls));
}

}  // namespace rezaza::server
