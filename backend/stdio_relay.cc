/*
 * Diverts a descriptor into a pipe and queues what arrives for a consumer. Start swaps the
 * descriptor and launches the reader thread; ReadLoop moves chunks from the pipe into the backlog,
 * and Next takes them out. The mutex guards the backlog, the drop count and both flags, and the
 * condition variable tells Next when one of its conditions changes. Stop restores the descriptor
 * before joining the reader, and the destructor relies on that before it closes the remaining
 * descriptors.
 */
#include "backend/stdio_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace backend {
namespace {

std::string SystemError(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Result<std::unique_ptr<OutputRelay>> OutputRelay::Start(int fd) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return Fail(SystemError("create stdout pipe"));
  }
  // The original target has to be duplicated before dup2 replaces it, or Stop would have nothing
  // to put back.
  const int savedFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (savedFd < 0 || wakeFd < 0 || ::dup2(ends[1], fd) < 0) {
    auto error = Fail(SystemError("redirect stdout"));
    for (int open : {ends[0], ends[1], savedFd, wakeFd}) {
      if (open >= 0) {
        ::close(open);
      }
    }
    return error;
  }
  ::close(ends[1]);
  // With the spare write end closed, `fd` is this process's only one, so restoring it can end the
  // pipe. The thread may hold a raw pointer because the destructor joins it first.
  std::unique_ptr<OutputRelay> relay(new OutputRelay(fd, savedFd, ends[0], wakeFd));
  relay->reader_ = std::thread([raw = relay.get()] { raw->ReadLoop(); });
  return relay;
}

OutputRelay::OutputRelay(int fd, int savedFd, int pipeRead, int wakeFd)
    : fd_(fd), savedFd_(savedFd), pipeRead_(pipeRead), wakeFd_(wakeFd) {}

OutputRelay::~OutputRelay() {
  Stop();
  ::close(pipeRead_);
  ::close(wakeFd_);
  ::close(savedFd_);
}

void OutputRelay::ReadLoop() {
  std::array<pollfd, 2> watched{pollfd{.fd = pipeRead_, .events = POLLIN, .revents = 0},
                                pollfd{.fd = wakeFd_, .events = POLLIN, .revents = 0}};
  std::array<char, kChunkSize> buffer{};
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // Data already in the pipe is read before a stop request is honoured.
    if ((watched[0].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t got = ::read(pipeRead_, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      const std::scoped_lock lock(mutex_);
      // At most 256 chunks of up to 1024 bytes are kept, 256 KiB in all; the next one pushes out
      // the oldest.
      if (backlog_.size() == kBacklogChunks) {
        backlog_.pop_front();
        ++dropped_;
      }
      backlog_.emplace_back(buffer.data(), static_cast<std::size_t>(got));
      ready_.notify_one();
      continue;
    }
    if (watched[1].revents != 0) {
      break;
    }
  }
  // Reached on every way out of the loop, poll and read failures included, so that consumers do
  // not wait for a reader that has gone.
  const std::scoped_lock lock(mutex_);
  stopped_ = true;
  ready_.notify_all();
}

std::optional<std::string> OutputRelay::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The backlog, not the reason for waking, decides the result: chunks still queued after Stop or
  // Wake are handed out without waiting.
  ready_.wait_for(lock, timeout, [this] { return !backlog_.empty() || stopped_ || woken_; });
  if (backlog_.empty()) {
    return std::nullopt;
  }
  std::string chunk = std::move(backlog_.front());
  backlog_.pop_front();
  return chunk;
}

void OutputRelay::Stop() {
  // Already joined, as when the destructor follows an explicit Stop.
  if (!reader_.joinable()) {
    return;
  }
  // Putting the original back closes the pipe's write end, so the reader sees the end
  // of what was written; the wake-up covers a write end that someone else still holds.
  ::dup2(savedFd_, fd_);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  reader_.join();
}

void OutputRelay::Wake() {
  const std::scoped_lock lock(mutex_);
  woken_ = true;
  ready_.notify_all();
}

bool OutputRelay::Stopped() const {
  const std::scoped_lock lock(mutex_);
  return stopped_;
}

std::size_t OutputRelay::Dropped() const {
  const std::scoped_lock lock(mutex_);
  return dropped_;
}

}  // namespace backend
