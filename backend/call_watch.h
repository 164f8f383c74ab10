#pragma once

#include <grpcpp/server_context.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "backend/context.h"

namespace backend {

// Gives each running gRPC call a context that ends with the call: when the host cancels it,
// when its deadline passes, or when the plugin shuts down.
//
// The synchronous gRPC API, on which the handlers run, delivers no notice of a cancellation;
// it offers ServerContext::IsCancelled, which gRPC documents as thread-safe for this API. So one
// thread asks it for every running call every `interval` and cancels the context of each call
// the host gave up; the deadline needs no asking, the context carries it. Keeping the handlers
// on the thread gRPC calls them on (rather than moving every call to the callback API and a
// thread of its own) leaves streaming replies a plain blocking write. Each asking costs a poll
// of the call's completion queue (some 100 us of CPU): at 100 ms a call that waits a second on
// the web API pays about 1 ms for it, and a cancelled call stops within 100 ms.
class CallWatch {
 public:
  explicit CallWatch(std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;
  ~CallWatch();

  struct Entry;

  // Watches one call for as long as it lives; it must not outlive the call's ServerContext.
  class Call {
   public:
    Call(Call&&) = delete;
    ~Call();
    Context context() const;

   private:
    friend class CallWatch;
    Call(CallWatch& watch, std::list<std::shared_ptr<Entry>>::iterator entry);
    CallWatch& watch_;
    std::list<std::shared_ptr<Entry>>::iterator entry_;
  };

  // `endpoint` names the kind of call (a constant) for the context.
  [[nodiscard]] std::unique_ptr<Call> Begin(const grpc::ServerContext& call, std::string_view endpoint);

  // Ends every call's context, and that of every call that begins afterwards.
  void CancelAll();
  // Waits until no call is watched, at most `limit`; true when none is left.
  bool WaitUntilIdle(std::chrono::steady_clock::duration limit);
  std::size_t Running() const;

 private:
  void Run(const std::stop_token& stop);

  const std::chrono::milliseconds interval_;
  CancelSource shutdown_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::list<std::shared_ptr<Entry>> calls_;
  std::jthread thread_;
};

}  // namespace backend
