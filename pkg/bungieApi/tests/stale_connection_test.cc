// The process's HTTP client against a TLS server that drops connections at will: a GET lost on a
// kept-alive connection the server had already given up goes once more on a fresh one, and only
// once; a GET lost on a fresh connection is not sent again.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/bungieApi/transport.h"
#include "tests/support/loopback.h"

namespace bungieApi {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key NewKey() { return {EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free}; }

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A CA certificate when `issuer` is null, else a server certificate for 127.0.0.1 signed by it.
Cert NewCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), issuer == nullptr ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  const char* commonName = issuer == nullptr ? "dropping server test CA" : "127.0.0.1";
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  X509_sign(cert.get(), issuerKey, EVP_sha256());
  return cert;
}

// How the server leaves a connection on which it will not answer.
enum class Drop {
  kCloseNotify,  // a TLS close_notify, then the socket closed
  kReset,        // no TLS goodbye: the socket reset
};

// An HTTPS server on 127.0.0.1 that reads each request in full and then, as `answer(connection,
// request)` decides (both counted from 1), replies with a kept-alive "connection N" or drops the
// connection without a byte of reply.
class DroppingServer {
 public:
  using Policy = std::function<bool(int connection, int request)>;

  DroppingServer(Policy answer, Drop drop) : answer_(std::move(answer)), drop_(drop) {
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = std::filesystem::temp_directory_path() / "dropping-server-XXXXXX";
    std::string dirName = dir_.string();
    if (mkdtemp(dirName.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dirName;
    caFile_ = (dir_ / "ca.pem").string();

    const Key caKey = NewKey();
    const Cert ca = NewCert(caKey.get(), nullptr, caKey.get());
    const Key serverKey = NewKey();
    const Cert serverCert = NewCert(serverKey.get(), ca.get(), caKey.get());
    FILE* out = std::fopen(caFile_.c_str(), "w");
    PEM_write_X509(out, ca.get());
    std::fclose(out);

    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate(ctx_, serverCert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, serverKey.get()) != 1) {
      throw std::runtime_error("server TLS set-up failed");
    }

    const auto listener = testsupport::ListenOnLoopback();
    if (listener.fd < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    listener_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~DroppingServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Wakes connection threads still waiting for a next request on a kept-alive connection.
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    close(listener_);
    SSL_CTX_free(ctx_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;

  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/Platform/"; }
  const std::string& CaFile() const { return caFile_; }
  int Connections() const { return accepted_.load(); }
  // Requests read in full, per connection in the order they were accepted.
  std::vector<int> RequestsPerConnection() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      requests_.push_back(0);
      const int connection = ++accepted_;
      connections_.emplace_back([this, fd, connection] { Serve(fd, connection); });
    }
  }

  void Serve(int fd, int connection) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    bool goodbye = false;
    if (SSL_accept(ssl) == 1) {
      for (int request = 1; ReadRequest(ssl); ++request) {
        {
          std::lock_guard lock(mutex_);
          ++requests_.at(static_cast<std::size_t>(connection - 1));
        }
        if (!answer_(connection, request)) {
          goodbye = drop_ == Drop::kCloseNotify;
          break;
        }
        const std::string body = "connection " + std::to_string(connection);
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
      }
    }
    if (goodbye) SSL_shutdown(ssl);
    if (drop_ == Drop::kReset) {
      const linger reset{.l_onoff = 1, .l_linger = 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    close(fd);
  }

  // A GET's head up to its blank line; false when the peer went away first.
  static bool ReadRequest(SSL* ssl) {
    std::string head;
    char byte = 0;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (SSL_read(ssl, &byte, 1) != 1) return false;
      head += byte;
    }
    return true;
  }

  Policy answer_;
  Drop drop_;
  std::filesystem::path dir_;
  std::string caFile_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<int> requests_;
  std::vector<std::thread> connections_;
};

backend::Result<HttpResponse> GetFrom(const DroppingServer& server) {
  setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
  return ProcessHttpClient()->Exchange(HttpRequest{.url = server.Url(), .timeout = std::chrono::seconds(15)});
}

// The body a GET brings back, or the transport's message when it failed.
std::string BodyFrom(const DroppingServer& server) {
  auto response = GetFrom(server);
  return response ? response->body : "failed: " + response.error().message;
}

class StaleConnection : public ::testing::TestWithParam<Drop> {};

INSTANTIATE_TEST_SUITE_P(Drops, StaleConnection, ::testing::Values(Drop::kCloseNotify, Drop::kReset),
                         [](const auto& info) {
                           return info.param == Drop::kCloseNotify ? "CloseNotify" : "Reset";
                         });

TEST_P(StaleConnection, AGetLostOnAKeptAliveConnectionGoesOnceMoreOnAFreshOne) {
  // The first connection answers once, then drops the next request it reads.
  DroppingServer server([](int connection, int request) { return connection > 1 || request == 1; },
                        GetParam());

  EXPECT_EQ(BodyFrom(server), "connection 1");
  EXPECT_EQ(BodyFrom(server), "connection 2");
  EXPECT_EQ(server.Connections(), 2);
  // The lost request did reach the first connection: it was reused, not replaced beforehand.
  EXPECT_EQ(server.RequestsPerConnection(), (std::vector<int>{2, 1}));
}

TEST_P(StaleConnection, ARequestDroppedOnAFreshConnectionIsNotSentAgain) {
  DroppingServer server([](int, int) { return false; }, GetParam());
  EXPECT_FALSE(GetFrom(server));
  EXPECT_EQ(server.Connections(), 1);
}

TEST_P(StaleConnection, TheRetryIsMadeOnlyOnce) {
  // Only the very first request is ever answered: the retry on the fresh connection is dropped too.
  DroppingServer server([](int connection, int request) { return connection == 1 && request == 1; },
                        GetParam());
  EXPECT_EQ(BodyFrom(server), "connection 1");
  EXPECT_FALSE(GetFrom(server));
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.RequestsPerConnection(), (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace bungieApi
