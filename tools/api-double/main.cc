// The API double: serves the project's sample data over HTTPS on 127.0.0.1, standing in for
// Bungie's web API and the player-search service so the plugin can be run without either.
//
//   api-double --ca-file PATH [--port N] [--activities N] [--weeks N]
//
// Writes the CA certificate to PATH (for SSL_CERT_FILE), then prints its origin
// ("https://127.0.0.1:<port>") on one line and serves until SIGINT or SIGTERM.
#include <httplib.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "tools/api-double/certificates.h"
#include "tools/api-double/sample_data.h"

namespace {

struct Arguments {
  std::string caFile;
  int port = 0;
  apidouble::Options data;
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
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !arguments.caFile.empty();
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

void AddRoutes(httplib::Server& server, const apidouble::SampleData& data) {
  server.Get("/Platform/Destiny2/Manifest/",
             [&](const httplib::Request& request, httplib::Response& response) {
               if (HasKey(request, response)) response.set_content(data.ManifestBody(), kJson);
             });
  server.Get(std::string(apidouble::SampleData::kActivityTablePath),
             [&](const httplib::Request&, httplib::Response& response) {
               response.set_content(data.ActivityDefinitionTable(), kJson);
             });
  server.Get(std::string(apidouble::SampleData::kModeTablePath),
             [&](const httplib::Request&, httplib::Response& response) {
               response.set_content(data.ActivityModeDefinitionTable(), kJson);
             });
  server.Get(R"(/Platform/Destiny2/(-?\d+)/Profile/([^/]+)/)", [&](const httplib::Request& request,
                                                                   httplib::Response& response) {
    if (!HasKey(request, response)) return;
    response.set_content(
        data.ProfileBody(std::atoi(request.matches[1].str().c_str()), request.matches[2].str()), kJson);
  });
  server.Get(R"(/Platform/Destiny2/(-?\d+)/Account/([^/]+)/Character/([^/]+)/Stats/Activities/)",
             [&](const httplib::Request& request, httplib::Response& response) {
               if (!HasKey(request, response)) return;
               response.set_content(
                   data.ActivityPageBody(request.matches[3].str(), IntParam(request, "mode", 0),
                                         IntParam(request, "page", 0), IntParam(request, "count", 25)),
                   kJson);
             });
  server.Get(R"(/players/0/(.*)/)", [&](const httplib::Request& request, httplib::Response& response) {
    response.set_content(data.PlayerSearchBody(request.matches[1].str()), kJson);
  });
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (!ParseArguments(argc, argv, arguments)) {
    std::cerr << "usage: api-double --ca-file PATH [--port N] [--activities N] [--weeks N]\n";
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
  AddRoutes(server, data);
  const int port = arguments.port == 0
                       ? server.bind_to_any_port("127.0.0.1")
                       : (server.bind_to_port("127.0.0.1", arguments.port) ? arguments.port : -1);
  if (port <= 0) {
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
