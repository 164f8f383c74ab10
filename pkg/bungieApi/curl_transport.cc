#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "backend/environment.h"
#include "pkg/bungieApi/transport.h"
#include "pkg/bungieApi/trust_store.h"

namespace bungieApi {
namespace {

constexpr std::size_t kMebibyte = std::size_t{1} << 20;

// Whose a failed transfer is: a time-out, the plugin's own setup (a CA file it cannot load, no
// memory), or else the connection to the service (DNS, TCP, TLS, a transfer cut short).
backend::Cause CauseOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return backend::Cause::Timeout;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return backend::Cause::Internal;
    default:
      return backend::Cause::Transport;
  }
}

// The body as it streams in, bounded: growth is clamped to the limit, so the buffer never holds
// much more than the limit even while it is being enlarged.
// A body whose length the reply announces is given that room at once (within the limit), so that
// a page of half a megabyte is not copied through every smaller buffer on its way.
struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool overLimit = false;
  CURL* handle = nullptr;

  static std::size_t Append(char* data, std::size_t size, std::size_t count, void* self) {
    auto& sink = *static_cast<BodySink*>(self);
    const std::size_t bytes = size * count;
    if (bytes > sink.limit - sink.body.size()) {
      sink.overLimit = true;
      return 0;  // aborts the transfer
    }
    curl_off_t announced = -1;
    if (sink.body.empty() && sink.handle != nullptr &&
        curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0) {
      sink.body.reserve(std::min(sink.limit, static_cast<std::size_t>(announced)));
    }
    if (sink.body.size() + bytes > sink.body.capacity()) {
      sink.body.reserve(std::min(sink.limit, std::max(sink.body.capacity() * 2, sink.body.size() + bytes)));
    }
    sink.body.append(data, bytes);
    return bytes;
  }
};

// Retry-After as delay seconds or as an HTTP date; a date in the past waits for nothing.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  long long seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error == std::errc() && end == value.data() + value.size()) {
    if (seconds < 0) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  const std::string text(value);
  const std::time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return std::chrono::seconds(std::max<std::time_t>(0, when - std::time(nullptr)));
}

// One transfer at a time per pair. The easy handle runs inside a multi handle of its own, whose
// connection cache it keeps between transfers: libcurl does not support one connection cache used
// by several threads at once. The multi interface lets a waiting transfer be woken at once
// (curl_multi_wakeup) when its call ends; the progress callback alone may run as rarely as once a
// second on an idle connection.
struct HandlePair {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Pairs are reused last-in first-out, so a thread walking many pages gets back the pair, and with
// it the connection, that it just used. DNS answers and TLS sessions are shared between all pairs.
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(std::string caFile) : caFile_(std::move(caFile)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // The process's client is never destroyed; a destroyed one would leave its handles to the OS.
  ~CurlTransport() override = default;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  backend::Result<HttpResponse> Exchange(const HttpRequest& request) const override {
    // Nothing is sent for a call that has already ended.
    if (auto alive = request.context.Err(); !alive) return std::unexpected(alive.error());
    const HandlePair pair = Acquire();
    auto result = Perform(pair, request);
    Release(pair);
    return result;
  }

 private:
  static constexpr std::size_t kMaxIdleHandles = 32;

  static void Lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* self) {
    static_cast<CurlTransport*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void Unlock(CURL* /*handle*/, curl_lock_data data, void* self) {
    static_cast<CurlTransport*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }
  // Connected (or a kept connection taken up), the request about to go out.
  static int Sending(void* sending, char* /*remoteIp*/, char* /*localIp*/, int /*remotePort*/,
                     int /*localPort*/) {
    (*static_cast<const std::function<void()>*>(sending))();
    return CURL_PREREQFUNC_OK;
  }

  // The longest a transfer waits for its sockets before looking at its call again. A cancelled
  // call wakes the wait at once and a deadline shortens it, so this is only a backstop.
  static constexpr long kMaxPollMs = 1000;

  HandlePair Acquire() const {
    {
      std::lock_guard lock(poolMutex_);
      if (!idle_.empty()) {
        const HandlePair pair = idle_.back();
        idle_.pop_back();
        return pair;
      }
    }
    return HandlePair{.easy = curl_easy_init(), .multi = curl_multi_init()};
  }

  void Release(HandlePair pair) const {
    {
      std::lock_guard lock(poolMutex_);
      if (pair.easy != nullptr && pair.multi != nullptr && idle_.size() < kMaxIdleHandles) {
        idle_.push_back(pair);
        return;
      }
    }
    if (pair.multi != nullptr) curl_multi_cleanup(pair.multi);
    if (pair.easy != nullptr) curl_easy_cleanup(pair.easy);
  }

  // Drives the transfer until it finishes or its call ends; the transfer's own result, or none
  // when the call ended first.
  static std::optional<CURLcode> Run(CURLM* multi, const backend::Context& context) {
    // A cancellation wakes the poll below; a wakeup that comes before the poll is kept for it.
    const auto wake = context.OnCancel([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
      if (running == 0) break;
      if (context.Done()) return std::nullopt;
      long waitMs = kMaxPollMs;
      if (const auto deadline = context.Deadline()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        waitMs = std::clamp<long>(static_cast<long>(left.count()), 0, kMaxPollMs);
      }
      if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr) != CURLM_OK) {
        return CURLE_FAILED_INIT;
      }
    }
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    return result;
  }

  backend::Result<HttpResponse> Perform(HandlePair pair, const HttpRequest& request) const {
    if (pair.easy == nullptr || pair.multi == nullptr) return backend::Fail("cannot create an HTTP request");
    CURL* handle = pair.easy;
    // Found per request, so the trust store follows the environment and the files as they are
    // now. OpenSSL reads a colon-separated list of certificate directories.
    auto trust = FindTrustStore(backend::environment::Process, caFile_);
    if (!trust) return backend::Fail(trust.error().message);
    // A reset keeps the handle's live connections, DNS cache and TLS sessions.
    curl_easy_reset(handle);

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      std::string line = name;
      line.append(": ").append(value);
      headers = curl_slist_append(headers, line.c_str());
    }
    HttpResponse response;
    BodySink sink{.body = {}, .limit = request.maxBodyBytes, .overLimit = false, .handle = handle};
    std::array<char, CURL_ERROR_SIZE> error{};
    const long timeoutMs = std::max<long>(1, static_cast<long>(request.timeout.count()));

    curl_easy_setopt(handle, CURLOPT_SHARE, share_);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CAINFO, trust->file.empty() ? nullptr : trust->file.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH,
                     trust->directories.empty() ? nullptr : trust->directories.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &BodySink::Append);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error.data());
    if (request.sending) {
      curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &Sending);
      curl_easy_setopt(handle, CURLOPT_PREREQDATA, &request.sending);
    }

    std::optional<CURLcode> code = CURLE_FAILED_INIT;
    if (curl_multi_add_handle(pair.multi, handle) == CURLM_OK) {
      code = Run(pair.multi, request.context);
      curl_multi_remove_handle(pair.multi, handle);
    }
    if (code == CURLE_OK) {
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
      char* redirect = nullptr;
      curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect);
      if (redirect != nullptr) response.redirectTo = redirect;
      curl_header* retryAfter = nullptr;
      if (curl_easy_header(handle, "Retry-After", 0, CURLH_HEADER, -1, &retryAfter) == CURLHE_OK) {
        response.retryAfter = ParseRetryAfter(retryAfter->value);
      }
    }
    // The header list must outlive the transfer; unset it before freeing.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (!code) {
      auto ended = request.context.Err();
      if (ended) return backend::Fail(std::string(backend::kContextCanceled), backend::Cause::Canceled);
      return std::unexpected(std::move(ended.error()));
    }
    if (sink.overLimit)
      return backend::Fail(BodyLimitMessage(request.maxBodyBytes), backend::Cause::Transport);
    if (*code != CURLE_OK) {
      const auto cause = CauseOf(*code);
      return backend::Fail(
          error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(*code)), cause);
    }
    response.body = std::move(sink.body);
    return response;
  }

  std::string caFile_;
  CURLSH* share_ = nullptr;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  mutable std::mutex poolMutex_;
  mutable std::vector<HandlePair> idle_;
};

}  // namespace

std::string BodyLimitMessage(std::size_t maxBodyBytes) {
  const std::string limit = maxBodyBytes % kMebibyte == 0 ? std::to_string(maxBodyBytes / kMebibyte) + " MB"
                                                          : std::to_string(maxBodyBytes) + " bytes";
  return "the reply's body is larger than the limit of " + limit;
}

std::shared_ptr<const Transport> NewHttpClient(std::string caFile) {
  // Never destroyed: calls still running on other threads at exit must not find one gone.
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::shared_ptr<const Transport>>();
  auto client = std::make_shared<const CurlTransport>(std::move(caFile));
  const std::lock_guard lock(mutex);
  kept->push_back(client);
  return client;
}

std::shared_ptr<const Transport> ProcessHttpClient() {
  static const auto client = NewHttpClient();
  return client;
}

}  // namespace bungieApi
