// A plugin made from the host layer alone, for the process-level tests: it logs the life of
// its instances ("instance created", "instance disposed", each with the instance's serial)
// and answers calls in ways a test can check from outside.
//
//   health                 OK, "probe instance <serial>"
//   query                  one frame "probe" per query: the time range, the serial and the
//                          body's size, the ref ID and the query type
//   resource "instance"    200, the serial
//   resource "print"       writes the body and a newline to stdout; 200
//   other resources        404
//
// A data source whose JSON settings hold "slowFactory" takes 300 ms to make, so that calls
// arriving together meet while it is being made.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "backend/handlers.h"
#include "backend/log.h"
#include "backend/serve.h"

namespace {

using namespace backend;

class ProbeInstance final : public Instance,
                            public QueryDataHandler,
                            public CheckHealthHandler,
                            public CallResourceHandler {
 public:
  explicit ProbeInstance(std::int64_t serial) : serial_(serial) {}

  void Dispose() override { log::Default().Info("instance disposed", {{"serial", serial_}}); }

  Result<CheckHealthResult> CheckHealth(const CheckHealthRequest& /*request*/) override {
    return CheckHealthResult{.status = HealthStatus::Ok,
                             .message = "probe instance " + std::to_string(serial_)};
  }

  Result<QueryDataResponse> QueryData(const QueryDataRequest& request) override {
    QueryDataResponse response;
    for (const auto& query : request.queries) {
      Frame frame{
          .name = "probe",
          .fields = {{.name = "time", .values = std::vector<Time>{query.timeRange.from, query.timeRange.to}},
                     {.name = "value",
                      .values = std::vector<std::int64_t>{serial_, std::int64_t(query.json.size())}},
                     {.name = "text", .values = std::vector<std::string>{query.refId, query.queryType}}}};
      response.responses[query.refId].frames.push_back(std::move(frame));
    }
    return response;
  }

  Result<> CallResource(const CallResourceRequest& request,
                        const CallResourceResponseSender& sender) override {
    if (request.path == "instance") return sender({.status = 200, .body = std::to_string(serial_)});
    if (request.path == "print") {
      std::printf("%s\n", request.body.c_str());
      std::fflush(stdout);
      return sender({.status = 200, .body = "printed"});
    }
    return sender({.status = 404, .body = "no such probe resource"});
  }

 private:
  std::int64_t serial_;
};

std::atomic<std::int64_t> instancesMade{0};

Result<std::shared_ptr<Instance>> NewProbe(const DataSourceInstanceSettings& settings) {
  if (settings.jsonData.find("slowFactory") != std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const std::int64_t serial = ++instancesMade;
  log::Default().Info("instance created",
                      {{"serial", serial},
                       {"id", settings.id},
                       {"updated", std::int64_t(settings.updated.time_since_epoch().count())}});
  return std::make_shared<ProbeInstance>(serial);
}

}  // namespace

int main(int argc, char** argv) {
  const ManageOpts opts{.args = std::vector<std::string>(argv + 1, argv + argc)};
  if (auto served = Manage("tarrowin-probe-datasource", NewProbe, opts); !served) {
    log::Default().Error(served.error().message);
    return 1;
  }
  return 0;
}
