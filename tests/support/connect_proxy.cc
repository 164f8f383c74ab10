/*
 * Accepts connections on a loopback port and turns each into a tunnel to one fixed local port,
 * noting the requested target and the bytes the client sent. One acceptor thread takes clients and
 * starts a thread for each, which runs Serve from the request head to the end of the tunnel. The
 * threads share State: its mutex guards the targets, the client bytes and the list of tunnel
 * threads, while the atomic stopping flag ends the polling loops. The destructor sets that flag
 * and joins the threads before the state is freed.
 */
#include "tests/support/connect_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/loopback.h"

namespace testsupport {

struct ConnectProxy::State {
  int upstreamPort = 0;
  LoopbackListener listener;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::string clientBytes;
  std::vector<std::thread> tunnels;
  std::thread acceptor;

  // Takes the mutex itself, so a caller must not already hold it. With several tunnels open, their
  // chunks are appended in the order the threads get the lock.
  void Keep(const char* data, std::size_t size) {
    const std::lock_guard lock(mutex);
    clientBytes.append(data, size);
  }

  // Reads the CONNECT request head, opens the tunnel, then copies both ways until either side closes.
  void Serve(int client) {
    std::string head;
    std::array<char, 4096> buffer{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(client, buffer.data(), buffer.size(), 0);
      if (got <= 0) return;
      head.append(buffer.data(), static_cast<std::size_t>(got));
      Keep(buffer.data(), static_cast<std::size_t>(got));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    if (!line.starts_with("CONNECT ")) {
      const std::string refused = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      send(client, refused.data(), refused.size(), MSG_NOSIGNAL);
      return;
    }
    {
      const std::lock_guard lock(mutex);
      // For "CONNECT host:443 HTTP/1.1" the second space is at 16, so 16 - 8 = 8 characters from
      // position 8 give "host:443".
      targets.push_back(line.substr(8, line.find(' ', 8) - 8));
    }
    const int upstream = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(upstreamPort));
    if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (upstream >= 0) close(upstream);
      const std::string failed = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      send(client, failed.data(), failed.size(), MSG_NOSIGNAL);
      return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    send(client, established.data(), established.size(), MSG_NOSIGNAL);
    // Whatever followed the head already belongs to the tunnel.
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    if (!early.empty()) send(upstream, early.data(), early.size(), MSG_NOSIGNAL);
    std::array<pollfd, 2> ends{pollfd{.fd = client, .events = POLLIN, .revents = 0},
                               pollfd{.fd = upstream, .events = POLLIN, .revents = 0}};
    while (!stopping.load()) {
      // The 100 ms timeout lets an idle tunnel notice stopping. A timeout leaves revents at zero,
      // so both ends are skipped below.
      if (poll(ends.data(), ends.size(), 100) < 0) break;
      bool closed = false;
      for (std::size_t from = 0; from < ends.size() && !closed; ++from) {
        // A hang-up or error is read too, so that data still queued is passed on before recv
        // reports the end.
        if ((ends[from].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = recv(ends[from].fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          closed = true;
          break;
        }
        // Index 0 is the client and 1 the upstream, so 1 - from is the opposite end.
        if (from == 0) Keep(buffer.data(), static_cast<std::size_t>(got));
        send(ends[1 - from].fd, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
      }
      if (closed) break;
    }
    // The client socket is closed by the thread that called Serve, on whichever path Serve
    // returns.
    close(upstream);
  }
};

ConnectProxy::ConnectProxy(int upstreamPort) : state_(std::make_unique<State>()) {
  state_->upstreamPort = upstreamPort;
  state_->listener = ListenOnLoopback();
  State* state = state_.get();
  state->acceptor = std::thread([state] {
    pollfd listening{.fd = state->listener.fd, .events = POLLIN, .revents = 0};
    while (!state->stopping.load()) {
      if (poll(&listening, 1, 100) <= 0) continue;
      const int client = accept(state->listener.fd, nullptr, nullptr);
      if (client < 0) continue;
      const std::lock_guard lock(state->mutex);
      state->tunnels.emplace_back([state, client] {
        state->Serve(client);
        close(client);
      });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  state_->stopping.store(true);
  // Once the acceptor is joined, nothing adds to the list of tunnels. They are joined outside the
  // lock because a running tunnel may still need the mutex in Keep.
  state_->acceptor.join();
  std::vector<std::thread> tunnels;
  {
    const std::lock_guard lock(state_->mutex);
    tunnels.swap(state_->tunnels);
  }
  for (auto& tunnel : tunnels) tunnel.join();
  if (state_->listener.fd >= 0) close(state_->listener.fd);
}

std::string ConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(state_->listener.port); }

std::vector<std::string> ConnectProxy::Targets() const {
  const std::lock_guard lock(state_->mutex);
  return state_->targets;
}

std::string ConnectProxy::ClientBytes() const {
  const std::lock_guard lock(state_->mutex);
  return state_->clientBytes;
}

}  // namespace testsupport
