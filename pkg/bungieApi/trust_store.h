#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/environment.h"
#include "backend/result.h"

// Where the HTTPS client finds the CA certificates it trusts, looked for as Go's crypto/x509 does
// on Linux, so the plugin verifies servers on any distribution's file layout, not only Debian's.
namespace bungieApi {

// The bundles of the common distributions (Debian, Fedora/RHEL, openSUSE, OpenELEC, CentOS,
// Alpine), in Go's order: the first readable one is used.
inline constexpr std::string_view kCertificateFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
// Directories of individual certificates, every existing one used.
inline constexpr std::string_view kCertificateDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

struct TrustStore {
  std::string file;         // a bundle, or empty
  std::string directories;  // colon-separated, or empty
};

// SSL_CERT_FILE wins over `configuredFile` (the administrator's ca_file), which wins over the
// bundles; SSL_CERT_DIR (colon-separated) replaces the directories. Fails, saying so, when
// neither a bundle nor a directory is there.
backend::Result<TrustStore> FindTrustStore(
    const backend::environment::Reader& variable, std::string_view configuredFile = {},
    std::span<const std::string_view> files = kCertificateFiles,
    std::span<const std::string_view> directories = kCertificateDirectories);

}  // namespace bungieApi
