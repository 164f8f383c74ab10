/*
 * Runs an HTTPS server on a loopback port that answers GET requests with replies set by the test
 * and records what it was asked. The constructor makes a server certificate signed by a CA shared
 * across the process, writes the CA to a temporary file for clients to trust, binds a port and
 * starts the listening thread. Each request goes through State::Handle, which records it, picks a
 * reply from the scripted sequences or the routes, and sends it whole, cut short or stalled.
 * Server threads and the test share State under one mutex, so replies can be changed while the
 * server runs. The destructor releases stalled handlers before it stops the server.
 */
#include "tests/support/https_double.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace testsupport {
namespace {

constexpr std::size_t kWorkers = 128;
constexpr int kListenQueue = 128;

// These deleters let unique_ptr own the OpenSSL objects, so they are freed also when Require
// throws.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("https double: ") + what);
}

Pkey NewKey() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Require(key != nullptr, "key generation failed");
  return key;
}

// The context names both certificates because some values are derived from them: "hash" is
// computed from the subject's public key, and "keyid" is copied from the issuer's subject key
// identifier. The public key must therefore be set before this is called. X509_add_ext appends a
// copy, which is why the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Require(extension != nullptr, "bad certificate extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (self-signed when issuer is null).
Cert NewCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The certificate is valid from one hour ago, which tolerates a slightly slow clock on the
  // checking side, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  // A null issuer makes the certificate its own signer; the caller then passes the certificate's
  // own key as issuerKey.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host they asked for against this list, so the same certificate serves the
    // loopback origin and a tunnel opened under the public host name.
    AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:www.bungie.net");
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, or zero on failure.
  Require(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing failed");
  return cert;
}

std::string Gzip(const std::string& text) {
  z_stream stream{};
  // Adding 16 to the window size of 15 bits selects the gzip wrapper instead of the zlib one.
  Require(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
          "deflateInit2");
  // The buffer is sized for the worst case, so one deflate call with Z_FINISH can take in the
  // whole text; any status but Z_STREAM_END counts as failure. The string is cut to the real
  // length afterwards.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  Require(status == Z_STREAM_END, "deflate");
  out.resize(stream.total_out);
  return out;
}

std::string Lower(std::string text) {
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// One CA for the whole test process, so that several doubles (several origins) are trusted
// through one CA file.
struct CertificateAuthority {
  // The key must stay declared before the certificate, whose initializer uses it.
  Pkey key = NewKey();
  Cert cert = NewCert(key.get(), "https double test CA", nullptr, key.get(), 1);
};

const CertificateAuthority& TestCa() {
  // Created at the first call and kept until the process ends; initialization of a local static is
  // safe with several threads.
  static const CertificateAuthority ca;
  return ca;
}

// Without `when` the route answers its path whatever the query; with it, the request must carry
// that parameter with that value.
struct Route {
  std::string path;
  std::optional<std::pair<std::string, std::string>> when;
  Reply reply;
};

}  // namespace

// Handle stores header names in lower case, so a name passed with capitals finds nothing.
std::optional<std::string> RecordedRequest::Header(const std::string& lowerCaseName) const {
  const auto found = headers.find(lowerCaseName);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> RecordedRequest::Values(const std::string& param) const {
  std::vector<std::string> values;
  for (auto [it, end] = params.equal_range(param); it != end; ++it) values.push_back(it->second);
  return values;
}

struct HttpsDouble::State {
  std::filesystem::path dir;
  std::string caFile;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread listener;
  int port = 0;

  // Guards the members below. Those above are set by the constructor before the listening thread
  // starts.
  mutable std::mutex mutex;
  std::condition_variable released;
  bool stopping = false;
  std::vector<Route> routes;
  std::map<std::string, std::pair<std::vector<Reply>, std::size_t>> inTurn;  // replies, next index
  std::vector<RecordedRequest> requests;
  // Address and port of each client that sent a request; requests on one kept-alive connection
  // share a single entry.
  std::set<std::pair<std::string, int>> clients;

  void Handle(const httplib::Request& request, httplib::Response& response);
  std::optional<Reply> Find(const std::string& path, const httplib::Request& request) const;
};

// The caller must hold the mutex, since the pointers refer into routes until the reply is copied
// out. A conditional route beats a plain one, and among equals the last added wins. With a plain
// route for "/a" and another for page=2, "/a?page=2" gets the second and "/a?page=3" the first.
std::optional<Reply> HttpsDouble::State::Find(const std::string& path,
                                              const httplib::Request& request) const {
  const Route* plain = nullptr;
  const Route* conditional = nullptr;
  for (const Route& route : routes) {
    if (route.path != path) continue;
    if (!route.when) {
      plain = &route;
      continue;
    }
    for (auto [it, end] = request.params.equal_range(route.when->first); it != end; ++it) {
      if (it->second == route.when->second) conditional = &route;
    }
  }
  if (conditional != nullptr) return conditional->reply;
  if (plain != nullptr) return plain->reply;
  return std::nullopt;
}

void HttpsDouble::State::Handle(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest record;
  // The target "/a?x=1" splits into path "/a" and query "x=1"; without a question mark the whole
  // target is the path.
  const auto questionMark = request.target.find('?');
  record.path = request.target.substr(0, questionMark);
  if (questionMark != std::string::npos) record.query = request.target.substr(questionMark + 1);
  record.params.insert(request.params.begin(), request.params.end());
  for (const auto& [name, value] : request.headers) record.headers.emplace(Lower(name), value);
  record.clientPort = request.remote_port;
  record.arrived = std::chrono::steady_clock::now();

  // The reply is copied out under the lock, so that sending or stalling does not hold up other
  // requests.
  std::optional<Reply> reply;
  {
    std::lock_guard lock(mutex);
    clients.emplace(request.remote_addr, request.remote_port);
    // A sequence set for the path goes before its routes; an empty sequence falls through to them.
    if (auto turn = inTurn.find(record.path); turn != inTurn.end() && !turn->second.first.empty()) {
      auto& [replies, next] = turn->second;
      // The last reply repeats once the sequence is used up: three replies are dealt as 0, 1, 2, 2
      // and so on.
      reply = replies[std::min(next, replies.size() - 1)];
      ++next;
    } else {
      reply = Find(record.path, request);
    }
    // Recorded under the same lock that dealt the reply, so the recorded order matches the order
    // of turns. Requests that end in 404 are recorded too.
    requests.push_back(std::move(record));
  }
  if (!reply) {
    response.status = 404;
    response.set_content("not found", "text/plain; charset=utf-8");
    return;
  }
  if (reply->stall) {
    std::unique_lock lock(mutex);
    // The predicate covers a wake-up without cause and a stop that came before the wait began.
    released.wait(lock, [this] { return stopping; });
    return;
  }
  response.status = reply->status;
  for (const auto& [name, value] : reply->headers) response.set_header(name, value);
  // From here the first matching case decides how the body is sent, and later options are ignored:
  // a reply with a location goes out uncompressed even if gzip is set.
  if (!reply->location.empty()) {
    response.set_header("Location", reply->location);
    response.set_content(reply->body, reply->contentType);
    return;
  }
  if (reply->closeMidBody) {
    // The provider runs after Handle has returned and its local reply is gone, so the body is kept
    // alive by a shared pointer.
    auto body = std::make_shared<std::string>(reply->body);
    // The full length is announced but half is sent: for 100 bytes, the call at offset 0 writes 50
    // and the call at offset 50 returns false, which ends the transfer early.
    response.set_content_provider(body->size(), reply->contentType,
                                  [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;
                                    sink.write(body->data(), body->size() / 2);
                                    return true;
                                  });
    return;
  }
  if (reply->stallMidBody) {
    auto body = std::make_shared<std::string>(reply->body);
    response.set_content_provider(body->size(), reply->contentType,
                                  [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0) return sink.write(body->data(), body->size() / 2);
                                    // The second half is withheld until the double stops, and the
                                    // transfer then ends without it.
                                    std::unique_lock lock(mutex);
                                    released.wait(lock, [this] { return stopping; });
                                    return false;
                                  });
    return;
  }
  // The body goes out as given under the named encoding; nothing is compressed here, unlike the
  // gzip case below.
  if (!reply->contentEncoding.empty()) {
    response.set_header("Content-Encoding", reply->contentEncoding);
    response.set_content(reply->body, reply->contentType);
    return;
  }
  if (reply->gzip) {
    response.set_header("Content-Encoding", "gzip");
    response.set_content(Gzip(reply->body), reply->contentType);
    return;
  }
  response.set_content(reply->body, reply->contentType);
}

HttpsDouble::HttpsDouble() : state_(std::make_unique<State>()) {
  // A client that gives up on a stalled reply closes its end; writing to it must not kill the test.
  std::signal(SIGPIPE, SIG_IGN);

  std::string dirTemplate = (std::filesystem::temp_directory_path() / "https-double-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string holds the real directory name only
  // after this call.
  Require(mkdtemp(dirTemplate.data()) != nullptr, "mkdtemp failed");
  state_->dir = dirTemplate;
  state_->caFile = (state_->dir / "ca.pem").string();

  // Shared by the doubles of the process, so that certificates from the one CA get different
  // serial numbers; the CA itself has 1.
  static std::atomic<long> serial{2};
  const CertificateAuthority& ca = TestCa();
  const Pkey serverKey = NewKey();
  const Cert serverCert = NewCert(serverKey.get(), "127.0.0.1", ca.cert.get(), ca.key.get(), serial++);
  FILE* caOut = std::fopen(state_->caFile.c_str(), "w");
  Require(caOut != nullptr, "cannot write the CA file");
  // The file is closed before the result is checked, so a failed write does not leave it open.
  const bool written = PEM_write_X509(caOut, ca.cert.get()) == 1;
  std::fclose(caOut);
  Require(written, "cannot write the CA file");

  state_->server = std::make_unique<httplib::SSLServer>(serverCert.get(), serverKey.get());
  Require(state_->server->is_valid(), "server TLS set-up failed");
  // Connections stay open for any number of requests; an idle one is dropped after a second, which
  // is also how long stopping the double may wait for it.
  state_->server->set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  state_->server->set_keep_alive_timeout(1);
  // Kept-alive connections each hold a worker, so load tests with many callers need many; and
  // without TCP_NODELAY every small reply waits for the peer's delayed acknowledgement.
  state_->server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  state_->server->set_tcp_nodelay(true);
  // The pattern matches any path, leaving the choice of reply to Handle, so no handler has to be
  // registered per route.
  state_->server->Get(".*",
                      [state = state_.get()](const httplib::Request& request, httplib::Response& response) {
                        state->Handle(request, response);
                      });
  // The library listens with a queue of 5, and a burst of fresh connections (the web API limiter
  // lets 20 requests go at once) would overflow it: a dropped connection attempt is sent again
  // only after a second. The listening socket is noted as it is made and its queue deepened.
  int listening = -1;
  state_->server->set_socket_options([&listening](socket_t sock) {
    // A custom callback replaces the library's default one, so the default options are applied
    // here by hand.
    httplib::default_socket_options(sock);
    listening = sock;
  });
  state_->port = state_->server->bind_to_any_port("127.0.0.1");
  Require(state_->port > 0, "bind failed");
  Require(::listen(listening, kListenQueue) == 0, "listen failed");
  // Started after the last check that can throw: destroying a std::thread that is still joinable
  // would end the process.
  state_->listener = std::thread([server = state_->server.get()] { server->listen_after_bind(); });
  while (!state_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters. The flag is set under the mutex so that a handler about to wait cannot miss
// the notification, and stalled handlers are released first because joining the listener waits for
// the workers to finish.
HttpsDouble::~HttpsDouble() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->released.notify_all();
  state_->server->stop();
  state_->listener.join();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(state_->dir, ignored);
}

int HttpsDouble::Port() const { return state_->port; }

std::string HttpsDouble::Origin() const { return "https://127.0.0.1:" + std::to_string(state_->port); }

const std::string& HttpsDouble::CaFile() const { return state_->caFile; }

void HttpsDouble::Serve(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier plain reply for the path but leaves its conditional routes in place.
  std::erase_if(state_->routes, [&](const Route& route) { return route.path == path && !route.when; });
  state_->routes.push_back(Route{path, std::nullopt, std::move(reply)});
}

void HttpsDouble::ServeInTurn(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  // Setting a new sequence for a path also starts again at its first reply.
  state_->inTurn.insert_or_assign(path, std::make_pair(std::move(replies), std::size_t{0}));
}

void HttpsDouble::ServeWhen(const std::string& path, const std::string& param, const std::string& value,
                            Reply reply) {
  std::lock_guard lock(state_->mutex);
  auto when = std::make_pair(param, value);
  // Only a route with the same path, parameter and value is replaced, so replies for page=0 and
  // page=1 stand side by side.
  std::erase_if(state_->routes, [&](const Route& route) { return route.path == path && route.when == when; });
  state_->routes.push_back(Route{path, std::move(when), std::move(reply)});
}

std::vector<RecordedRequest> HttpsDouble::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<RecordedRequest> HttpsDouble::RequestsTo(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  // Requests returns a copy made under the lock, so moving elements out of it leaves the recorded
  // list intact.
  for (RecordedRequest& request : Requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

std::size_t HttpsDouble::ConnectionCount() const {
  std::lock_guard lock(state_->mutex);
  // A connection that has sent no request to Handle is not counted.
  return state_->clients.size();
}

}  // namespace testsupport
