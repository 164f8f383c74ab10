// The API double: serves the project's sample data over HTTPS on 127.0.0.1, standing in for
// Bungie's web API and the player-search service so the plugin can be run without either.
//
//   api-double --ca-file PATH [--port N] [--activities N] [--weeks N] [--days N --per-day N]
//              [--latency MS] [--clan-members N [--clan-page-size N] [--clan-churn SECONDS]
//              [--clan-online-every N]]
//
// Writes the CA certificate to PATH (for SSL_CERT_FILE), then prints its origin
// ("https://127.0.0.1:<port>") on one line and serves until SIGINT or SIGTERM.
//
// --days and --per-day generate histories of that many days with about that many activities a
// day per character; --latency delays every answer by MS milliseconds, as a distant server
// would. GET /double/traffic answers the requests served so far by kind and the most that were
// in flight at once; GET /double/reset sets them to zero.
//
// --clan-members generates a clan of N members (tools/api-double/clan_data.h): groupId 4107001,
// "Qelmira Vanguard" [QLM], with its members pages (--clan-page-size a page, default 100), its
// name search, each member's clans, profile and histories (games over the same span as above,
// members sharing the games they played together); every 7th member's history is private, every
// 5th member (--clan-online-every N: every N-th, 0: none) starts online. --clan-churn SECONDS has
// one member in turn change status every SECONDS (going offline after one game);
// GET /double/clan/play?members=K has K public offline members play one game and answers their
// membership ids. GET /double/traffic counts the most requests begun within one second too.
#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/api-double/certificates.h"
#include "tools/api-double/clan_data.h"
#include "tools/api-double/sample_data.h"

namespace {

constexpr int kListenQueue = 128;

struct Arguments {
  std::string caFile;
  int port = 0;
  int perDay = 0;
  std::chrono::milliseconds latency{0};
  apidouble::Options data;
  apidouble::ClanSettings clan;
};

// What the double has served, for benchmarks: requests by kind, the most in flight at once and
// the most begun within any one second.
class Traffic {
 public:
  // Counts a request of `kind` while `answer` runs, after the configured latency.
  template <class Handler>
  httplib::Server::Handler Counted(std::string kind, std::chrono::milliseconds latency, Handler answer) {
    return [this, kind = std::move(kind), latency, answer](const httplib::Request& request,
                                                           httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        ++requests_[kind];
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
        const auto now = std::chrono::steady_clock::now();
        lastSecond_.push_back(now);
        while (now - lastSecond_.front() >= std::chrono::seconds(1)) lastSecond_.pop_front();
        maxPerSecond_ = std::max(maxPerSecond_, lastSecond_.size());
      }
      if (latency.count() > 0) std::this_thread::sleep_for(latency);
      answer(request, response);
      std::lock_guard lock(mutex_);
      --inFlight_;
    };
  }

  std::string Json() const {
    std::lock_guard lock(mutex_);
    std::string json = R"({"requests":{)";
    for (const auto& [kind, count] : requests_) {
      json += (json.back() == '{' ? "\"" : ",\"") + kind + "\":" + std::to_string(count);
    }
    return json + R"(},"maxInFlight":)" + std::to_string(maxInFlight_) + R"(,"maxPerSecond":)" +
           std::to_string(maxPerSecond_) + "}";
  }

  void Reset() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    maxInFlight_ = inFlight_;
    lastSecond_.clear();
    maxPerSecond_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> requests_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::deque<std::chrono::steady_clock::time_point> lastSecond_;  // requests begun in the last second
  std::size_t maxPerSecond_ = 0;
};

bool ParseArguments(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--ca-file") {
      arguments.caFile = value;
    } else if (name == "--port") {
      arguments.port = std::atoi(value);
    } else if (name == "--activities") {
      arguments.data.activitiesPerCharacter = std::atoi(value);
    } else if (name == "--weeks") {
      arguments.data.weeks = std::atoi(value);
    } else if (name == "--days") {
      arguments.data.days = std::atoi(value);
    } else if (name == "--per-day") {
      arguments.perDay = std::atoi(value);
    } else if (name == "--latency") {
      arguments.latency = std::chrono::milliseconds(std::atoi(value));
    } else if (name == "--clan-members") {
      arguments.clan.members = std::atoi(value);
    } else if (name == "--clan-page-size") {
      arguments.clan.pageSize = std::atoi(value);
    } else if (name == "--clan-churn") {
      arguments.clan.churnSeconds = std::atoi(value);
    } else if (name == "--clan-online-every") {
      arguments.clan.onlineEvery = std::atoi(value);
    } else {
      return false;
    }
  }
  if (arguments.perDay > 0) arguments.data.activitiesPerCharacter = arguments.perDay * arguments.data.days;
  arguments.clan.activitiesPerCharacter = arguments.data.activitiesPerCharacter;
  arguments.clan.days = arguments.data.days > 0 ? arguments.data.days : arguments.data.weeks * 7;
  return argc % 2 == 1 && !arguments.caFile.empty() && (arguments.perDay == 0 || arguments.data.days > 0) &&
         arguments.clan.members >= 0 && arguments.clan.pageSize > 0 && arguments.clan.churnSeconds >= 0 &&
         arguments.clan.onlineEvery >= 0;
}

int IntParam(const httplib::Request& request, const char* name, int fallback) {
  return request.has_param(name) ? std::atoi(request.get_param_value(name).c_str()) : fallback;
}

constexpr const char* kJson = "application/json; charset=utf-8";

// Web API routes want a key, as the real service does.
bool HasKey(const httplib::Request& request, httplib::Response& response) {
  if (!request.get_header_value("x-api-key").empty()) return true;
  response.status = 401;
  response.set_content(apidouble::SampleData::MissingKeyBody(), kJson);
  return false;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Send(httplib::Response& response, apidouble::Answer answer) {
  response.status = answer.status;
  response.set_content(std::move(answer.body), kJson);
}

// Whether a profile request asks the component, by number or by name (in any letter case).
bool AsksComponent(const httplib::Request& request, std::string_view number, std::string_view name) {
  std::string listed;
  for (std::size_t i = 0, count = request.get_param_value_count("components"); i < count; ++i) {
    listed += request.get_param_value("components", i) + ",";
  }
  for (std::size_t from = 0, comma; (comma = listed.find(',', from)) != std::string::npos; from = comma + 1) {
    std::string item = listed.substr(from, comma - from);
    for (char& c : item) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (item == number || item == name) return true;
  }
  return false;
}

// The clan's own routes; its members' profiles and histories go through the shared routes.
void AddClanRoutes(httplib::Server& server, apidouble::ClanData& clan, Traffic& traffic,
                   std::chrono::milliseconds latency) {
  server.Get(R"(/Platform/GroupV2/(\d+)/Members/)",
             traffic.Counted(
                 "members page", latency, [&](const httplib::Request& request, httplib::Response& response) {
                   if (!HasKey(request, response)) return;
                   Send(response, clan.MembersPage(request.matches[1].str(),
                                                   IntParam(request, "currentpage", 1), UnixNow()));
                 }));
  // The path arrives decoded: a name may hold "/".
  server.Get(R"(/Platform/GroupV2/Name/(.+)/1/)",
             traffic.Counted("group by name", latency,
                             [&](const httplib::Request& request, httplib::Response& response) {
                               if (!HasKey(request, response)) return;
                               Send(response, clan.GroupByName(request.matches[1].str(), UnixNow()));
                             }));
  server.Get(R"(/Platform/GroupV2/User/(-?\d+)/([^/]+)/0/1/)",
             traffic.Counted("groups for member", latency,
                             [&](const httplib::Request& request, httplib::Response& response) {
                               if (!HasKey(request, response)) return;
                               Send(response,
                                    clan.GroupsForMember(std::atoi(request.matches[1].str().c_str()),
                                                         request.matches[2].str(), UnixNow()));
                             }));
  server.Get("/double/clan/play", [&](const httplib::Request& request, httplib::Response& response) {
    std::string json = R"({"played":[)";
    for (const auto& id : clan.Play(IntParam(request, "members", 1), UnixNow())) {
      json += (json.back() == '[' ? "\"" : ",\"") + id + "\"";
    }
    response.set_content(json + "]}", kJson);
  });
}

void AddRoutes(httplib::Server& server, const apidouble::SampleData& data, apidouble::ClanData* clan,
               Traffic& traffic, std::chrono::milliseconds latency) {
  if (clan != nullptr) AddClanRoutes(server, *clan, traffic, latency);
  server.Get(
      "/Platform/Destiny2/Manifest/",
      traffic.Counted("manifest", latency, [&](const httplib::Request& request, httplib::Response& response) {
        if (HasKey(request, response)) response.set_content(data.ManifestBody(), kJson);
      }));
  server.Get(std::string(apidouble::SampleData::kActivityTablePath),
             traffic.Counted("table", latency, [&](const httplib::Request&, httplib::Response& response) {
               response.set_content(data.ActivityDefinitionTable(), kJson);
             }));
  server.Get(std::string(apidouble::SampleData::kModeTablePath),
             traffic.Counted("table", latency, [&](const httplib::Request&, httplib::Response& response) {
               response.set_content(data.ActivityModeDefinitionTable(), kJson);
             }));
  server.Get(R"(/Platform/Destiny2/(-?\d+)/Profile/([^/]+)/)",
             traffic.Counted(
                 "profile", latency, [&, clan](const httplib::Request& request, httplib::Response& response) {
                   if (!HasKey(request, response)) return;
                   const int membershipType = std::atoi(request.matches[1].str().c_str());
                   if (clan != nullptr) {
                     if (auto answer = clan->Profile(membershipType, request.matches[2].str(),
                                                     AsksComponent(request, "100", "profiles"))) {
                       return Send(response, *std::move(answer));
                     }
                   }
                   response.set_content(data.ProfileBody(membershipType, request.matches[2].str(),
                                                         AsksComponent(request, "100", "profiles")),
                                        kJson);
                 }));
  server.Get(
      R"(/Platform/Destiny2/(-?\d+)/Account/([^/]+)/Character/([^/]+)/Stats/Activities/)",
      traffic.Counted(
          "history page", latency, [&, clan](const httplib::Request& request, httplib::Response& response) {
            if (!HasKey(request, response)) return;
            if (clan != nullptr) {
              if (auto answer = clan->HistoryPage(request.matches[3].str(), IntParam(request, "mode", 0),
                                                  IntParam(request, "page", 0),
                                                  IntParam(request, "count", 25), UnixNow())) {
                return Send(response, *std::move(answer));
              }
            }
            response.set_content(
                data.ActivityPageBody(request.matches[3].str(), IntParam(request, "mode", 0),
                                      IntParam(request, "page", 0), IntParam(request, "count", 25)),
                kJson);
          }));
  server.Get(R"(/players/0/(.*)/)",
             traffic.Counted("player search", latency,
                             [&](const httplib::Request& request, httplib::Response& response) {
                               response.set_content(data.PlayerSearchBody(request.matches[1].str()), kJson);
                             }));
  server.Get("/double/traffic", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(traffic.Json(), kJson);
  });
  server.Get("/double/reset", [&](const httplib::Request&, httplib::Response& response) {
    traffic.Reset();
    response.set_content("{}", kJson);
  });
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!ParseArguments(argc, argv, arguments)) {
    std::cerr
        << "usage: api-double --ca-file PATH [--port N] [--activities N] [--weeks N] [--days N --per-day N]"
           " [--latency MS] [--clan-members N [--clan-page-size N] [--clan-churn SECONDS] "
           "[--clan-online-every N]]\n";
    return 2;
  }
  auto certificates = apidouble::MakeCertificates();
  if (!certificates) {
    std::cerr << "api-double: " << certificates.error().message << "\n";
    return 1;
  }
  std::ofstream(arguments.caFile) << certificates->caPem;

  // Signals are taken by one thread that stops the server; block them everywhere else.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const apidouble::SampleData data(arguments.data);
  httplib::SSLServer server(certificates->serverCert.get(), certificates->serverKey.get());
  if (!server.is_valid()) {
    std::cerr << "api-double: TLS set-up failed\n";
    return 1;
  }
  // Enough workers that a latency never queues requests the plugin sends at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Small replies go out at once rather than waiting on the client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  // A web API behind a CDN keeps a connection for many requests; the library's default of 5
  // would make a client open (and handshake) a new one every few pages.
  server.set_keep_alive_max_count(1000);
  // The library listens with a queue of 5, and a burst of fresh connections (the plugin lets 20
  // requests go at once) would overflow it: a dropped connection attempt is sent again only after
  // a second. The listening socket is noted as it is made and its queue deepened once it listens.
  int listening = -1;
  server.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  std::optional<apidouble::ClanData> clan;
  if (arguments.clan.members > 0) clan.emplace(arguments.clan, UnixNow());
  Traffic traffic;
  AddRoutes(server, data, clan ? &*clan : nullptr, traffic, arguments.latency);
  const int port = arguments.port == 0
                       ? server.bind_to_any_port("127.0.0.1")
                       : (server.bind_to_port("127.0.0.1", arguments.port) ? arguments.port : -1);
  if (port <= 0 || ::listen(listening, kListenQueue) != 0) {
    std::cerr << "api-double: unable to listen on 127.0.0.1\n";
    return 1;
  }

  std::thread stopper([&] {
    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
  });
  std::cout << "https://127.0.0.1:" << port << std::endl;
  server.listen_after_bind();
  // Wake the stopper if the server ended on its own.
  if (server.is_running()) server.stop();
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
