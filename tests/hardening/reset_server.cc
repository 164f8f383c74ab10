/*
 * Runs a small TLS server on loopback with a certificate it makes for itself, taking one
 * connection at a time on a background thread. The constructor starts that thread only once
 * certificate, context and listener are in place; an earlier failure leaves the listener at -1,
 * which Started() reports. Each request head is stored under the lock before the count goes up, so
 * a caller that sees the new count reads that head or a later one. The destructor joins the thread
 * before it releases the listener and context the thread uses.
 */
#include "tests/hardening/reset_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "tests/support/loopback.h"

namespace hardening {
namespace {

SSL_CTX* Context(void* context) { return static_cast<SSL_CTX*>(context); }

// Waits for a connection while checking now and then whether to stop.
int AcceptWithin(int listener, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
    // The 100 ms timeout bounds how long a stop goes unnoticed. Both a timeout (0) and a poll
    // error (-1) go back to the flag.
    if (poll(&ready, 1, 100) > 0) return accept(listener, nullptr, nullptr);
  }
  return -1;
}

}  // namespace

ResetServer::ResetServer(const std::filesystem::path& directory)
    : certFile_(directory / "reset-cert.pem"), keyFile_(directory / "reset-key.pem") {
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      keyFile_.string() + "' -out '" + certFile_.string() + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return;

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(context, certFile_.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyFile_.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    return;
  }
  // From here the destructor frees the context, even if the listener then fails.
  context_ = context;

  const auto listener = testsupport::ListenOnLoopback();
  if (listener.fd < 0) return;
  listener_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { Serve(); });
}

ResetServer::~ResetServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  if (context_ != nullptr) SSL_CTX_free(Context(context_));
}

std::string ResetServer::LastRequestHead() const {
  std::lock_guard lock(headLock_);
  return lastHead_;
}

void ResetServer::Serve() {
  while (true) {
    const int connection = AcceptWithin(listener_, stopping_);
    if (connection < 0) return;
    SSL* tls = SSL_new(Context(context_));
    SSL_set_fd(tls, connection);
    if (SSL_accept(tls) == 1) {
      std::string head;
      char buffer[4096];
      // A head may take several reads. If the client stops early, the partial head is still stored
      // and counted.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int read = SSL_read(tls, buffer, sizeof buffer);
        if (read <= 0) break;
        head.append(buffer, static_cast<std::size_t>(read));
      }
      {
        std::lock_guard lock(headLock_);
        lastHead_ = head;
      }
      ++requests_;
      // A long body announced, its start sent, then the connection reset mid-body.
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
          R"({"Response":{"activities":[)";
      reply.append(4000, ' ');
      SSL_write(tls, reply.data(), static_cast<int>(reply.size()));
    }
    // Linger on with zero seconds makes close() drop unsent data and send an RST instead of a FIN.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    SSL_free(tls);  // no SSL_shutdown: no close_notify, the RST ends it
    close(connection);
  }
}

}  // namespace hardening
