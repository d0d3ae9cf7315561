// The `cert` command: the report on the TLS certificate files and their regeneration.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/try.h"
#include "cli/tree.h"
#include "server/certificates/certificates.h"
#include "server/console.h"

namespace rezaza::cli {
namespace {

using server::ConsoleLabel;
using server::ConsolePrint;

constexpr std::string_view kCertLong = R"(Manage TLS certificates used by the analytics server.

Two kinds of certificate are supported:
  1. mkcert - Locally-trusted development certificates (recommended for PWA)
  2. self-signed - Basic HTTPS support (requires browser security warnings))";

constexpr std::string_view kCertExample = R"(  # Show certificate information
  rezaza cert --info

  # Regenerate certificates (uses mkcert when it is installed)
  rezaza cert --regenerate

  # Force mkcert certificate generation
  rezaza cert --regenerate --mkcert

  # Install mkcert first
  brew install mkcert && mkcert -install)";

void blank() { ConsolePrint(ConsoleLabel::kDetail, ""); }

base::Status showCertificateInfo(const server::CertificateManager& manager) {
  const nlohmann::json info = manager.GetCertificateInfo();
  server::ConsoleHeader("TLS Certificate Information");
  blank();
  const std::string type = info.value("type", "none");
  if (type == "none") {
    ConsolePrint(ConsoleLabel::kWarning, "No certificates found");
    return base::OkStatus();
  }
  if (type == server::kCertTypeMkcert) {
    ConsolePrint(ConsoleLabel::kSuccess, "Certificate Type: mkcert (trusted)");
  } else {
    ConsolePrint(ConsoleLabel::kWarning, "Certificate Type: self-signed (not trusted)");
  }
  ConsolePrint(ConsoleLabel::kDetail, fmt::format("  Certificate: {}", info.value("cert_path", "")));
  ConsolePrint(ConsoleLabel::kDetail, fmt::format("  Private Key: {}", info.value("key_path", "")));
  const bool valid = info.value("valid", false);
  if (valid) {
    const int days = info.value("days_until_expiry", 0);
    if (days >= server::kCertExpiryWarningDays) {
      ConsolePrint(ConsoleLabel::kSuccess, fmt::format("Expires in: {} days", days));
    } else {
      ConsolePrint(ConsoleLabel::kWarning, fmt::format("Expires in: {} days", days));
      ConsolePrint(ConsoleLabel::kDetail, "  Consider regenerating: rezaza cert --regenerate");
    }
  } else {
    ConsolePrint(ConsoleLabel::kError, "Certificate is invalid or expired");
    ConsolePrint(ConsoleLabel::kDetail, "  Run: rezaza cert --regenerate");
  }

  blank();
  if (info.value("mkcert_installed", false)) {
    ConsolePrint(ConsoleLabel::kSuccess, "mkcert is installed");
    if (type != server::kCertTypeMkcert) {
      ConsolePrint(ConsoleLabel::kDetail, "  You can generate trusted certificates with: rezaza cert --regenerate --mkcert");
    }
  } else {
    ConsolePrint(ConsoleLabel::kInfo, "mkcert is not installed");
    blank();
    for (std::string_view line : {"For PWA support with trusted certificates, install mkcert:",
                                  "  macOS:   brew install mkcert && mkcert -install",
                                  "  Linux:   apt install mkcert && mkcert -install",
                                  "  Windows: choco install mkcert && mkcert -install"}) {
      ConsolePrint(ConsoleLabel::kDetail, line);
    }
    blank();
    ConsolePrint(ConsoleLabel::kDetail, "Then run: rezaza cert --regenerate --mkcert");
  }

  if (type == server::kCertTypeMkcert && !valid) return base::OkStatus();
  blank();
  if (type == server::kCertTypeMkcert) {
    ConsolePrint(ConsoleLabel::kSuccess, "PWA Installation: Ready");
    ConsolePrint(ConsoleLabel::kDetail, "  Your browser will trust the certificate without warnings");
  } else {
    ConsolePrint(ConsoleLabel::kWarning, "PWA Installation: Limited");
    ConsolePrint(ConsoleLabel::kDetail, "  Browser will show security warnings");
    ConsolePrint(ConsoleLabel::kDetail, "  Install mkcert for better PWA support");
  }
  return base::OkStatus();
}

base::Status regenerateCertificates(const server::CertificateManager& manager, bool force_mkcert) {
  ConsolePrint(ConsoleLabel::kInfo, "Regenerating TLS certificates...");
  blank();
  bool use_mkcert = force_mkcert;
  if (!force_mkcert && manager.GetCertificateInfo().value("mkcert_installed", false)) {
    ConsolePrint(ConsoleLabel::kInfo, "mkcert detected - will generate trusted certificates");
    use_mkcert = true;
  }
  if (base::Status st = manager.RegenerateCertificates(use_mkcert); !st.ok()) {
    return base::Wrap(st.error(), "certificate regeneration failed");
  }
  blank();
  return showCertificateInfo(manager);
}

base::Status handleCertCommand(const Invocation& inv) {
  const std::string home = RZ_TRY_WRAP(base::HomeDir(), "failed to get home directory");
  auto manager = server::NewCertificateManager(base::JoinPath(home, ".claude"));
  // --info wins over --regenerate; --mkcert alone only reports.
  if (inv.Bool("info") || !inv.Bool("regenerate")) return showCertificateInfo(*manager);
  return regenerateCertificates(*manager, inv.Bool("mkcert"));
}

}  // namespace

std::unique_ptr<Command> NewCertCommand() {
  auto c = std::make_unique<Command>();
  c->use = "cert";
  c->short_help = "Manage TLS certificates for analytics server";
  c->long_help = std::string(kCertLong);
  c->example = std::string(kCertExample);
  c->flags = {
      {.name = "info", .kind = FlagKind::kBool, .help = "Show certificate information"},
      {.name = "regenerate", .kind = FlagKind::kBool, .help = "Regenerate certificates"},
      {.name = "mkcert", .kind = FlagKind::kBool, .help = "Force mkcert certificate generation (requires mkcert installed)"},
  };
  c->action = handleCertCommand;
  return c;
}

}  // namespace rezaza::cli
