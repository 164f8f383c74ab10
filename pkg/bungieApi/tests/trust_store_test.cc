/*
 * Checks which bundle and directories FindTrustStore picks, and that a list of directories works
 * in a real TLS exchange. The table tests hand it an environment made from a map and candidate
 * paths in a scratch folder, so neither the process's variables nor the machine's own certificates
 * affect them. The last test goes through the client instead, and therefore changes the process's
 * SSL_CERT_FILE and SSL_CERT_DIR.
 */
#include "pkg/bungieApi/trust_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "pkg/bungieApi/tests/helpers.h"

namespace bungieApi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A scratch folder where some of the candidate bundles and directories exist.
class TrustStoreTest : public ::testing::Test {
 protected:
  // The process id and test name keep tests running side by side out of each other's folders.
  // Anything left under the same name by an aborted run is removed first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trust-store-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Only names a path and creates nothing, which is how the tests get their absent files and
  // directories.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The content is no real certificate, which is enough because the lookup checks the file's type
  // and access without reading it. The temporary stream closes at the end of its statement, so the
  // file is complete on return.
  std::string File(const std::string& name) const {
    std::ofstream(Path(name)) << "certificates\n";
    return Path(name);
  }
  std::string Dir(const std::string& name) const {
    fs::create_directories(Path(name));
    return Path(name);
  }

  // The map is moved into the reader, which can then outlive the argument. A missing name gives
  // nullopt and not "", so the tests can tell an unset variable from an empty one.
  static backend::environment::Reader Environment(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
      auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  }

  fs::path dir_;
};

TEST_F(TrustStoreTest, FindsStoresAsGoDoes) {
  // The candidate lists below are string views into these strings, so the strings must outlive the
  // table.
  const std::string missingFile = Path("absent.crt");
  const std::string redHat = File("ca-bundle.crt");
  const std::string alpine = File("cert.pem");
  const std::string folderOfBundle = Dir("bundle.crt");  // a directory is no bundle
  const std::string certs = Dir("certs");
  const std::string pki = Dir("pki");
  const std::string missingDir = Path("absent");
  const std::string own = File("own.pem");
  const std::string ownDir = Dir("own");

  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::vector<std::string_view> files;
    std::vector<std::string_view> dirs;
    TrustStore want;
    std::string configured = {};  // the administrator's ca_file
  };
  // In the SSL_CERT_DIR row the value splits into own, absent, an empty part and certs. Only the
  // first and last exist, so the list wanted is own:certs, and the candidate pki is not added.
  const std::vector<Case> cases = {
      {"the first readable bundle in order",
       {},
       {missingFile, folderOfBundle, redHat, alpine},
       {},
       {redHat, ""}},
      {"SSL_CERT_FILE wins over the bundles", {{"SSL_CERT_FILE", own}}, {redHat}, {}, {own, ""}},
      {"SSL_CERT_FILE is taken as given, even absent",
       {{"SSL_CERT_FILE", missingFile}},
       {redHat},
       {},
       {missingFile, ""}},
      {"an empty SSL_CERT_FILE counts as unset", {{"SSL_CERT_FILE", ""}}, {alpine}, {}, {alpine, ""}},
      {"every existing directory, in order", {}, {}, {certs, missingDir, pki}, {"", certs + ":" + pki}},
      {"SSL_CERT_DIR replaces the directories",
       {{"SSL_CERT_DIR", ownDir + ":" + missingDir + "::" + certs}},
       {alpine},
       {pki},
       {alpine, ownDir + ":" + certs}},
      {"a bundle and directories together", {}, {alpine}, {pki}, {alpine, pki}},
      {"the configured file wins over the bundles", {}, {alpine}, {pki}, {own, pki}, own},
      {"SSL_CERT_FILE wins over the configured file",
       {{"SSL_CERT_FILE", alpine}},
       {redHat},
       {},
       {alpine, ""},
       own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = FindTrustStore(Environment(c.environment), c.configured, c.files, c.dirs);
    // Fatal, since store is dereferenced next; a failure here ends the test and leaves the later
    // rows untried.
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(store->file, c.want.file);
    EXPECT_EQ(store->directories, c.want.directories);
  }
}

TEST_F(TrustStoreTest, SaysSoWhenThereAreNoCertificates) {
  const std::string missing = Path("absent");
  const std::vector<std::string_view> files = {missing};
  const std::vector<std::string_view> dirs = {missing};
  // The second environment sets SSL_CERT_DIR to directories that do not exist, which must fail
  // just as an unset variable with missing candidates does.
  for (const auto& environment :
       std::vector<std::map<std::string, std::string>>{{}, {{"SSL_CERT_DIR", missing + ":" + missing}}}) {
    auto store = FindTrustStore(Environment(environment), {}, files, dirs);
    ASSERT_FALSE(store);
    EXPECT_THAT(store.error().message, HasSubstr("no CA certificates were found"));
  }
}

// The directories reach OpenSSL as one colon-separated list: a server whose CA is only in the
// second directory, under its subject-hash name as c_rehash and update-ca-certificates write
// it, is trusted.
TEST_F(TrustStoreTest, TrustsACertificateDirectoryList) {
  testsupport::HttpsDouble server;
  server.Serve("/x/", testing::Json("{}"));
  const BungieAPI client = testing::ClientOf(server);

  FILE* pem = std::fopen(server.CaFile().c_str(), "r");
  ASSERT_NE(pem, nullptr);
  X509* ca = PEM_read_X509(pem, nullptr, nullptr, nullptr);
  std::fclose(pem);
  ASSERT_NE(ca, nullptr);
  // Eight hex digits, ".0" and the terminator take 11 of the 16 bytes. OpenSSL looks a CA up by
  // this name, the suffix counting certificates that share a hash from 0.
  std::array<char, 16> hashName{};
  std::snprintf(hashName.data(), hashName.size(), "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  // Listed first and left without certificates, so trust can come only from the second entry.
  const std::string empty = Dir("empty");
  fs::copy_file(server.CaFile(), Dir("hashed") + "/" + hashName.data());

  // While this variable names the double's CA, the exchange would succeed whatever the directories
  // hold.
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", (empty + ":" + Path("hashed")).c_str(), 1);
  auto trusted = client.Get(backend::Context{}, "/x/");
  // Same client and server, with only the list changed. The refusal also requires that the
  // connection trusted a moment ago does not serve this request.
  setenv("SSL_CERT_DIR", empty.c_str(), 1);
  auto untrusted = client.Get(backend::Context{}, "/x/");
  // Later tests in the process must not inherit a path that TearDown deletes.
  unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(trusted) << trusted.error().message;
  EXPECT_FALSE(untrusted);
}

}  // namespace
}  // namespace bungieApi
