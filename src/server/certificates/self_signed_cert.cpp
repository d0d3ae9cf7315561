// The self-signed certificate and the validity check, on OpenSSL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/os_error.h"
#include "base/try.h"
#include "server/certificates/certificates.h"

namespace rezaza::server::internal {
namespace {

constexpr int kRsaKeyBits = 2048;
// With the top bit set, DER puts a zero byte in front and the serial takes 17 bytes, still within
// the 20 that X.509 profiles allow.
constexpr size_t kSerialBytes = 16;  // uniform in [0, 2^128)
constexpr mode_t kCertFileMode = 0600;

// These deleters let unique_ptr release OpenSSL's C objects, so each early return below frees what
// was built so far.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// The most recent OpenSSL error as text.
base::Error OpensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  // Leftover entries in the thread's error queue would otherwise turn up as the cause of some
  // later, unrelated failure.
  ERR_clear_error();
  return base::Error(std::string(what) + ": " + buf);
}

// Copies the text out, because BIO_get_mem_data only lends a pointer into the BIO's own buffer,
// which dies with the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// Parses `value` in OpenSSL's configuration syntax. The certificate is passed as both issuer and
// subject because it signs itself. X509_add_ext stores a copy, so `ext` is still freed here; -1
// appends it after the extensions already present.
base::Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpensslError("x509: extension");
  return base::OkStatus();
}

// Fills in all fields and signs last. `key` is only borrowed: its public half goes into the
// certificate and its private half makes the signature, so the caller still owns it.
base::Result<std::unique_ptr<X509, X509Free>> BuildCertificate(EVP_PKEY* key, std::chrono::seconds validity) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return OpensslError("x509");
  std::string serial = RZ_TRY_WRAP(base::RandomBytes(kSerialBytes), "failed to generate serial number");
  std::unique_ptr<BIGNUM, BnFree> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr));
  // Given a target, BN_to_ASN1_INTEGER writes into the certificate's own serial field, so there is
  // no new object to free.
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return base::Wrap(OpensslError("serial"), "failed to generate serial number");
  }
  // `name` belongs to the certificate and must not be freed. Setting the same name as issuer is
  // what makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* org = reinterpret_cast<const unsigned char*>("Rezaza");
  const auto* cn = reinterpret_cast<const unsigned char*>("localhost");
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, org, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return base::Wrap(OpensslError("x509: name"), "failed to create certificate");
  }
  // Both ends derive from one clock reading, so the span is exactly `validity`: the default of 24
  // * 365 hours gives 31,536,000 seconds.
  const std::time_t now = std::time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + static_cast<std::time_t>(validity.count())) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return base::Wrap(OpensslError("x509: validity"), "failed to create certificate");
  }
  // Clients match the host against the subject alternative names, so each way of addressing the
  // local server has to be listed. "IP:::1" is the prefix "IP:" followed by the IPv6 address
  // "::1".
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"}}) {
    RZ_TRY_WRAP(AddExtension(cert.get(), nid, value), "failed to create certificate");
  }
  // Must stay the last step, since the signature covers everything set above. X509_sign returns
  // the signature's size, so only 0 means failure.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    return base::Wrap(OpensslError("x509: sign"), "failed to create certificate");
  }
  return cert;
}

// Opens `path` write-only, created or truncated, and owner-only even when it existed.
base::Result<int> OpenPrivateFile(const std::string& path) {
  // The mode given to open applies only when the file is created; the fchmod below covers a file
  // that already existed with wider permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCertFileMode);
  if (fd < 0) return base::PathError("open", path, errno);
  if (::fchmod(fd, kCertFileMode) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::PathError("chmod", path, err);
  }
  return fd;
}

// Takes over `fd` and closes it on success and on failure alike, so callers must not use it
// afterwards. A short write drops the written bytes from `data` and the loop goes on with the
// rest.
base::Status WriteAndClose(int fd, const std::string& path, std::string_view data) {
  base::Status st = base::OkStatus();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = base::PathError("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // A close error counts only if writing went well, so the first failure is the one reported.
  if (::close(fd) != 0 && st.ok() && errno != EINTR) st = base::PathError("close", path, errno);
  return st;
}

// Reads the fields as UTC through timegm; mktime would shift them by the local time zone. A
// NotAfter that cannot be parsed becomes 1970 and so counts as expired.
std::time_t Asn1ToTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return timegm(&tm);
}

}  // namespace

// Key and certificate are complete in memory before a file is opened, so a failure while
// generating them touches nothing on disk. The files are then truncated and written in place,
// certificate first; after an error the caller must not treat the two paths as a matching pair.
base::Status generateSelfSignedCert(std::string_view cert_path, std::string_view key_path,
                                    std::chrono::seconds validity) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(kRsaKeyBits));
  if (!key) return base::Wrap(OpensslError("rsa"), "failed to generate private key");
  auto cert = RZ_TRY(BuildCertificate(key.get(), validity));

  std::unique_ptr<BIO, BioFree> cert_pem(BIO_new(BIO_s_mem()));
  if (!cert_pem || PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1) {
    return base::Wrap(OpensslError("pem"), "failed to write certificate");
  }
  const std::string cert_file(cert_path);
  int cert_fd = RZ_TRY_WRAP(OpenPrivateFile(cert_file), "failed to open cert file for writing");
  RZ_TRY_WRAP(WriteAndClose(cert_fd, cert_file, BioText(cert_pem.get())), "failed to write certificate");

  const std::string key_file(key_path);
  int key_fd = RZ_TRY_WRAP(OpenPrivateFile(key_file), "failed to open key file for writing");
  std::unique_ptr<BIO, BioFree> key_pem(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey without a cipher writes the unencrypted PKCS #8 form.
  if (!key_pem || PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ::close(key_fd);
    return base::Wrap(OpensslError("pkcs8"), "failed to marshal private key");
  }
  RZ_TRY_WRAP(WriteAndClose(key_fd, key_file, BioText(key_pem.get())), "failed to write private key");
  return base::OkStatus();
}

CertValidity validateCertificateFile(std::string_view path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return {};
  // The BIO reads straight from `text` without copying, so `text` has to outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // The first PEM block, whatever its type, must be the certificate.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    ERR_clear_error();
    return {};
  }
  // d2i_X509 moves the pointer it is given, so it gets a copy and `der` keeps the address to free.
  const unsigned char* p = der;
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
  // The parsed certificate no longer needs these buffers; freeing them before the null check
  // covers both outcomes.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!cert) {
    ERR_clear_error();
    return {};
  }
  // The certificate's times are whole seconds; now is not, so a day that has begun to
  // elapse no longer counts.
  using std::chrono::system_clock;
  const system_clock::time_point now = system_clock::now();
  const auto not_before = system_clock::from_time_t(Asn1ToTime(X509_get0_notBefore(cert.get())));
  const auto not_after = system_clock::from_time_t(Asn1ToTime(X509_get0_notAfter(cert.get())));
  if (now < not_before || now > not_after) return {};
  // Hours are rounded down, then divided by 24: 29 days 23.5 hours is 719 hours and gives 29. On
  // its last day a certificate is still valid with 0 days left, so `valid` has to be checked, not
  // the count.
  return {.valid = true,
          .days_until_expiry = static_cast<int>(std::chrono::floor<std::chrono::hours>(not_after - now).count() / 24)};
}

}  // namespace rezaza::server::internal
