// Certificates (src/server/certificates): the TLS pair of the local HTTPS server, mkcert's or
// a self-signed one.
//
// TLS certificates for the local HTTPS server, kept in the folder `certs` of the
// configuration directory: a locally trusted pair made by the outside tool `mkcert` when it
// is installed ("localhost.pem", "localhost-key.pem"), otherwise a self-signed RSA 2048
// certificate for localhost, 127.0.0.1 and ::1 ("server.crt", "server.key"). A valid pair
// is reused on every start until it expires or is deleted.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace rezaza::server {

struct Config;

inline constexpr std::string_view kCertTypeMkcert = "mkcert";
inline constexpr std::string_view kCertTypeSelfSigned = "self-signed";
// A certificate with fewer days left than this is used with a console warning.
inline constexpr int kCertExpiryWarningDays = 30;
inline constexpr std::chrono::hours kSelfSignedValidity{24 * 365};
// Bounds each run of mkcert, so that a stuck tool cannot stall the server's start.
inline constexpr std::chrono::seconds kMkcertTimeout{60};

// The certificate the server listens with.
struct TLSConfig {
  std::string CertPath;
  std::string KeyPath;
  bool Enabled = false;  // true for every result of EnsureCertificates
  std::string CertType;  // "mkcert" or "self-signed"
  bool IsTrusted = false;
};

// Not thread-safe; made and used by one thread (set-up or the `cert` command).
class CertificateManager {
 public:
  // `claude_dir` is the agent configuration directory; the files live in
  // <claude_dir>/rezaza/certs. Touches no file.
  explicit CertificateManager(std::string_view claude_dir);

  // No console lines when quiet (log lines are written regardless).
  void SetQuiet(bool quiet) { quiet_ = quiet; }

  // The first of: a valid mkcert pair; a new mkcert pair (mkcert on PATH; its failures are
  // logged and never fatal); a valid self-signed pair; a new self-signed pair. Only the
  // certificate file is examined; the key file only has to exist. Errors:
  // "failed to create certs directory: %w", "failed to generate certificate: %w".
  base::Result<TLSConfig> EnsureCertificates() const;

  // Makes a new pair (mkcert when preferred and installed) in files of its own beside the
  // old ones, renames it over the pair of its kind and only then deletes the other pair;
  // on failure every old file is left as it was. Creates the folder (0700) when missing.
  // Prints its console lines whatever the quiet flag says. Errors: "failed to create certs
  // directory: %w", "failed to generate mkcert certificates: %w", "failed to generate
  // self-signed certificates: %w".
  base::Status RegenerateCertificates(bool prefer_mkcert) const;

  // A map describing the current files: `type` ("mkcert", "self-signed" or "none"),
  // `cert_path`, `key_path`, `valid`, `days_until_expiry`, `trusted` (for a present pair),
  // and always `mkcert_installed`.
  nlohmann::json GetCertificateInfo() const;

  const std::string& CertsDir() const { return certs_dir_; }
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }
  const std::string& MkcertCert() const { return mkcert_cert_; }
  const std::string& MkcertKey() const { return mkcert_key_; }

 private:
  bool HasMkcertCerts() const;
  bool HasSelfSignedCerts() const;
  base::Status GenerateMkcertCert() const;
  base::Status GenerateMkcertCert(const std::string& cert_path, const std::string& key_path) const;
  TLSConfig MkcertResult() const;
  TLSConfig SelfSignedResult() const;

  std::string certs_dir_;
  std::string cert_file_;
  std::string key_file_;
  std::string mkcert_cert_;
  std::string mkcert_key_;
  bool quiet_ = false;
};

std::unique_ptr<CertificateManager> NewCertificateManager(std::string_view claude_dir);

// The server's TLS set-up: with `enabled` of the `tls` section on and REZAZA_DISABLE_TLS
// not exactly "true", the certificates of a (quiet as given) manager; otherwise nullopt
// (plain HTTP). The `cert_path` and `key_path` settings are not consulted. Error:
// "failed to initialize TLS: %w".
base::Result<std::optional<TLSConfig>> SetupTLS(const Config& config, std::string_view claude_dir, bool quiet);

namespace internal {

struct CertValidity {
  bool valid = false;
  int days_until_expiry = 0;  // whole days left; 0 when not valid
};
// Reads the first PEM block of `path` as an X.509 certificate; valid when now lies between
// its NotBefore and NotAfter. Any failure means not valid.
CertValidity validateCertificateFile(std::string_view path);

// Writes a new self-signed certificate (PEM "CERTIFICATE") and its RSA 2048 key
// (unencrypted PKCS #8 PEM "PRIVATE KEY"), both mode 0600, valid from now for `validity`.
base::Status generateSelfSignedCert(std::string_view cert_path, std::string_view key_path,
                                    std::chrono::seconds validity = kSelfSignedValidity);

}  // namespace internal

}  // namespace rezaza::server
