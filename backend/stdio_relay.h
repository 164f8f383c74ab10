#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend/result.h"

namespace backend {

// Takes a file descriptor over (standard output, while the plugin is served) and hands
// what is written to it out in chunks, for the host's stdio stream. One thread reads the
// pipe behind the descriptor and never waits for a consumer, so writers never block for
// long: while nobody takes chunks a bounded backlog is kept, oldest chunks dropped first.
class OutputRelay {
 public:
  static constexpr std::size_t kChunkSize = 1024;
  static constexpr std::size_t kBacklogChunks = 256;

  // Points `fd` at a pipe that the relay reads.
  static Result<std::unique_ptr<OutputRelay>> Start(int fd);

  OutputRelay(const OutputRelay&) = delete;
  OutputRelay& operator=(const OutputRelay&) = delete;
  ~OutputRelay();

  // The next chunk, waiting at most `timeout`; none on timeout, once stopped and drained, or
  // once woken.
  std::optional<std::string> Next(std::chrono::milliseconds timeout);
  // Ends the waits of Next from now on, for a consumer told to stop by other means.
  void Wake();

  // Puts the original descriptor back and ends the reader; pending chunks stay readable.
  void Stop();
  bool Stopped() const;

  // The descriptor's original target (the host's pipe), for writing past the relay.
  int OriginalFd() const { return savedFd_; }

  // Chunks thrown away because the backlog was full.
  std::size_t Dropped() const;

 private:
  OutputRelay(int fd, int savedFd, int pipeRead, int wakeFd);
  void ReadLoop();

  int fd_;
  int savedFd_;
  int pipeRead_;
  int wakeFd_;
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> backlog_;
  std::size_t dropped_ = 0;
  bool stopped_ = false;
  bool woken_ = false;
};

}  // namespace backend
