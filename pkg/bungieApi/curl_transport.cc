#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "backend/environment.h"
#include "pkg/bungieApi/transport.h"
#include "pkg/bungieApi/trust_store.h"

namespace bungieApi {
namespace {

// Each easy handle keeps its own connections: libcurl does not support one connection cache used
// by several threads at once. Handles are reused last-in first-out, so a thread walking many pages
// gets back the handle, and with it the connection, that it just used. DNS answers and TLS sessions
// are shared between all handles.
class CurlTransport final : public Transport {
 public:
  CurlTransport() {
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
    CURL* handle = Acquire();
    auto result = Perform(handle, request);
    Release(handle);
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

  static std::size_t Append(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  }

  CURL* Acquire() const {
    {
      std::lock_guard lock(poolMutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void Release(CURL* handle) const {
    std::lock_guard lock(poolMutex_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
    } else {
      curl_easy_cleanup(handle);
    }
  }

  backend::Result<HttpResponse> Perform(CURL* handle, const HttpRequest& request) const {
    if (handle == nullptr) return backend::Fail("cannot create an HTTP request");
    // Found per request, so the trust store follows the environment and the files as they are
    // now. OpenSSL reads a colon-separated list of certificate directories.
    auto trust = FindTrustStore(backend::environment::Process);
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
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlTransport::Append);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error.data());

    const CURLcode code = curl_easy_perform(handle);
    if (code == CURLE_OK) {
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
      char* redirect = nullptr;
      curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect);
      if (redirect != nullptr) response.redirectTo = redirect;
    }
    // The header list must outlive the transfer; unset it before freeing.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
      return backend::Fail(error[0] != '\0' ? std::string(error.data())
                                            : std::string(curl_easy_strerror(code)));
    }
    return response;
  }

  CURLSH* share_ = nullptr;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  mutable std::mutex poolMutex_;
  mutable std::vector<CURL*> idle_;
};

}  // namespace

std::shared_ptr<const Transport> ProcessHttpClient() {
  // Never destroyed: calls still running on other threads at exit must not find it gone.
  static const auto* const client =
      new std::shared_ptr<const Transport>(std::make_shared<const CurlTransport>());
  return *client;
}

}  // namespace bungieApi
