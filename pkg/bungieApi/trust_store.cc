/*
 * Chooses the CA certificates for HTTPS: at most one bundle file, plus a colon-separated list of
 * directories. The two are looked for independently, each from the environment first, and the
 * lookup fails only when both come up empty.
 */
#include "pkg/bungieApi/trust_store.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ranges>

namespace bungieApi {
namespace {

// The error_code overload makes a path that cannot be examined count as unreadable instead of
// throwing.
bool Readable(const std::string& file) {
  std::error_code error;
  return std::filesystem::is_regular_file(file, error) && ::access(file.c_str(), R_OK) == 0;
}

bool IsDirectory(const std::string& dir) {
  std::error_code error;
  return std::filesystem::is_directory(dir, error);
}

void AppendDirectory(std::string& list, std::string_view dir) {
  if (!list.empty()) {
    list.push_back(':');
  }
  list.append(dir);
}

}  // namespace

backend::Result<TrustStore> FindTrustStore(const backend::environment::Reader& variable,
                                           std::string_view configuredFile,
                                           std::span<const std::string_view> files,
                                           std::span<const std::string_view> directories) {
  TrustStore store;
  // A path named here or in the configuration is not checked for existence, so the candidates are
  // not tried even if it is absent.
  if (auto file = variable("SSL_CERT_FILE"); file && !file->empty()) {
    store.file = *file;
  } else if (!configuredFile.empty()) {
    store.file = configuredFile;
  } else {
    for (std::string_view candidate : files) {
      if (Readable(std::string(candidate))) {
        store.file = candidate;
        break;
      }
    }
  }
  auto fromEnvironment = variable("SSL_CERT_DIR");
  // Once set, the variable rules out the candidates even when none of its directories exists.
  if (fromEnvironment && !fromEnvironment->empty()) {
    for (auto part : std::views::split(*fromEnvironment, ':')) {
      const std::string dir(part.begin(), part.end());
      // Empty parts, as in "a::b", are dropped.
      if (!dir.empty() && IsDirectory(dir)) {
        AppendDirectory(store.directories, dir);
      }
    }
  } else {
    for (std::string_view candidate : directories) {
      if (IsDirectory(std::string(candidate))) {
        AppendDirectory(store.directories, candidate);
      }
    }
  }
  if (store.file.empty() && store.directories.empty()) {
    return backend::Fail(
        "no CA certificates were found: set SSL_CERT_FILE or SSL_CERT_DIR, or install the system's CA "
        "certificates (for example at /etc/ssl/certs/ca-certificates.crt)");
  }
  return store;
}

}  // namespace bungieApi
