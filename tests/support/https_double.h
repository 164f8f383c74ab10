#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// What the double answers on one route.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  std::string location;       // when set: a redirect to this URL with `status` (302 unless changed)
  bool gzip = false;          // body sent gzip-compressed with "Content-Encoding: gzip"
  bool stall = false;         // never answers while the double lives
  bool closeMidBody = false;  // announces the whole length, sends half the body, then closes
  bool stallMidBody = false;  // announces the whole length, sends half the body, then waits
  // Sent as is, under "Content-Encoding: <contentEncoding>", when set: a body encoded beforehand.
  std::string contentEncoding;
  std::vector<std::pair<std::string, std::string>> headers;  // more headers, e.g. Retry-After
};

// A JSON reply of `body` with `status`.
inline Reply Json(std::string body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// One request as the double received it.
struct RecordedRequest {
  std::string path;                                 // as sent, still percent-escaped, without the query
  std::string query;                                // as sent, without the "?"
  std::multimap<std::string, std::string> params;   // decoded query pairs
  std::multimap<std::string, std::string> headers;  // names in lower case
  int clientPort = 0;
  std::chrono::steady_clock::time_point arrived;  // when the double received it

  std::optional<std::string> Header(const std::string& lowerCaseName) const;
  std::vector<std::string> Values(const std::string& param) const;
};

// An HTTPS server on 127.0.0.1 with a certificate of its own from a CA made once per process,
// valid for 127.0.0.1, localhost and www.bungie.net (for a tunnel from a ConnectProxy).
// Clients trust it (and every other double of the process) by taking CaFile() as their trust
// store (SSL_CERT_FILE). Unknown paths answer 404.
class HttpsDouble {
 public:
  HttpsDouble();
  ~HttpsDouble();
  HttpsDouble(const HttpsDouble&) = delete;
  HttpsDouble& operator=(const HttpsDouble&) = delete;

  int Port() const;
  std::string Origin() const;  // "https://127.0.0.1:<port>"
  const std::string& CaFile() const;

  // Routes match the path as sent (percent-escapes kept). A route with a parameter condition
  // wins over the plain one for the same path; later routes replace earlier equal ones.
  void Serve(const std::string& path, Reply reply);
  void ServeWhen(const std::string& path, const std::string& param, const std::string& value, Reply reply);
  // The n-th request to `path` gets replies[n], the last one repeating; wins over the other routes.
  void ServeInTurn(const std::string& path, std::vector<Reply> replies);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  // New TCP connections accepted so far (each one also a TLS handshake).
  std::size_t ConnectionCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The plugin's environment for a double that plays both the web API and the search service:
// their origins, and the double's CA as the certificates to trust.
inline std::vector<std::pair<std::string, std::string>> PluginEnvironmentFor(const HttpsDouble& api) {
  return {{"QELMIRA_API_ORIGIN", api.Origin()},
          {"QELMIRA_SEARCH_ORIGIN", api.Origin()},
          {"SSL_CERT_FILE", api.CaFile()}};
}

}  // namespace testsupport
