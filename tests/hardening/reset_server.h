#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace hardening {

// An HTTPS server on 127.0.0.1 that answers every request with the headers and the start of a
// body, then resets the connection (an RST, no TLS close). Its certificate is self-signed, made
// with the openssl tool when it starts; clients trust it through CertFile().
class ResetServer {
 public:
  explicit ResetServer(const std::filesystem::path& directory);
  ~ResetServer();
  ResetServer(const ResetServer&) = delete;
  ResetServer& operator=(const ResetServer&) = delete;

  bool Started() const { return listener_ >= 0; }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& CertFile() const { return certFile_; }
  // Requests read so far, each its head (request line and headers).
  int Requests() const { return requests_.load(); }
  std::string LastRequestHead() const;

 private:
  void Serve();

  std::filesystem::path certFile_;
  std::filesystem::path keyFile_;
  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex headLock_;
  std::string lastHead_;
  std::thread thread_;
};

}  // namespace hardening
