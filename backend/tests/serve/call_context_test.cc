// The life of a call as its handler sees it: the context ends when the host cancels the call,
// when the call's deadline passes and when the plugin shuts down, and each call leaves one
// debug line.
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "backend/proto/pluginv2.grpc.pb.h"
#include "backend/services.h"
#include "tests/support/log_capture.h"

namespace backend {
namespace {

using namespace std::chrono_literals;
using testing::AnyOf;
using testing::HasSubstr;

constexpr auto kPatience = 10s;  // for things that do happen

// Each call waits for its context to end (at most kPatience) and reports how it ended; the
// query's JSON "quick" answers at once.
class WaitingInstance final : public Instance, public QueryDataHandler, public CheckHealthHandler {
 public:
  explicit WaitingInstance(std::latch* started) : started_(started) {}

  Result<QueryDataResponse> QueryData(const QueryDataRequest& request) override {
    QueryDataResponse response;
    if (request.queries.at(0).json == "quick") {
      response.responses["A"] = DataResponse{};
      return response;
    }
    const auto ended = Wait(request.context);
    response.responses["A"] = DataResponse{.error = ended, .status = 400};
    return response;
  }

  Result<CheckHealthResult> CheckHealth(const CheckHealthRequest& request) override {
    return CheckHealthResult{.status = HealthStatus::Error, .message = Wait(request.context)};
  }

 private:
  std::string Wait(const Context& context) {
    if (started_ != nullptr) started_->count_down();
    const bool slept = context.SleepFor(kPatience);
    return slept ? "never ended" : context.Err().error().message;
  }
  std::latch* started_;
};

pluginv2::PluginContext ForDataSource(std::int64_t id) {
  pluginv2::PluginContext context;
  context.mutable_datasourceinstancesettings()->set_id(id);
  return context;
}

class CallContextTest : public testing::Test {
 protected:
  void Serve(int expectedStarts) {
    started_ = std::make_unique<std::latch>(expectedStarts);
    services_ = std::make_unique<PluginServices>(
        [this](const DataSourceInstanceSettings&) -> Result<std::shared_ptr<Instance>> {
          return std::make_shared<WaitingInstance>(started_.get());
        },
        ServiceOptions{.goPluginServices = false});
    int port = 0;
    server_ = services_->Start("127.0.0.1:0", &port);
    ASSERT_TRUE(server_);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    if (!server_) return;
    services_->BeginShutdown();
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
    server_->Wait();
  }

  // The answer's error text, or the call's failure.
  std::string Query(grpc::ClientContext& call, std::string json = "") {
    pluginv2::QueryDataRequest request;
    *request.mutable_plugincontext() = ForDataSource(7);
    auto* query = request.add_queries();
    query->set_refid("A");
    query->set_json(std::move(json));
    pluginv2::QueryDataResponse reply;
    const auto status = pluginv2::Data::NewStub(channel_)->QueryData(&call, request, &reply);
    if (!status.ok()) return "call failed: " + status.error_message();
    return reply.responses().at("A").error();
  }

  std::string Health(grpc::ClientContext& call) {
    pluginv2::CheckHealthRequest request;
    *request.mutable_plugincontext() = ForDataSource(7);
    pluginv2::CheckHealthResponse reply;
    const auto status = pluginv2::Diagnostics::NewStub(channel_)->CheckHealth(&call, request, &reply);
    return status.ok() ? reply.message() : "call failed: " + status.error_message();
  }

  std::unique_ptr<std::latch> started_;
  std::unique_ptr<PluginServices> services_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(CallContextTest, HostCancellationEndsTheHandlersContextPromptly) {
  Serve(1);
  grpc::ClientContext call;
  auto answer = std::async(std::launch::async, [&] { return Query(call); });
  started_->wait();
  const auto cancelledAt = std::chrono::steady_clock::now();
  call.TryCancel();
  EXPECT_THAT(answer.get(), HasSubstr("call failed"));  // the host no longer waits for an answer
  // The handler's context ended well before its own wait would have.
  ASSERT_TRUE(services_->WaitForCalls(kPatience / 2));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, kPatience / 2);
}

TEST_F(CallContextTest, TheCallsDeadlineIsTheContextsDeadline) {
  Serve(2);
  for (const auto& ask : {std::function([&](grpc::ClientContext& call) { return Query(call); }),
                          std::function([&](grpc::ClientContext& call) { return Health(call); })}) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 300ms);
    const auto before = std::chrono::steady_clock::now();
    const auto answer = ask(call);
    // The handler saw its context end at the deadline, not later. Which side notices first is a
    // race: the host its own deadline passing, or the handler's reply naming the deadline.
    EXPECT_THAT(answer, AnyOf(HasSubstr("call failed"), HasSubstr(kContextDeadlineExceeded))) << answer;
    ASSERT_TRUE(services_->WaitForCalls(kPatience / 2));
    EXPECT_LT(std::chrono::steady_clock::now() - before, kPatience / 2);
  }
}

TEST_F(CallContextTest, ShutdownEndsRunningCallsAndEveryLaterOne) {
  constexpr int kCalls = 8;
  Serve(kCalls);
  std::vector<std::unique_ptr<grpc::ClientContext>> calls;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<grpc::ClientContext>());
    answers.push_back(
        std::async(std::launch::async, [&, call = calls.back().get()] { return Query(*call); }));
  }
  started_->wait();
  services_->BeginShutdown();
  ASSERT_TRUE(services_->WaitForCalls(kPatience / 2)) << services_->RunningCalls() << " calls still run";
  for (auto& answer : answers) EXPECT_EQ(answer.get(), "context canceled");

  // A call arriving after the stop began finds its context already ended.
  grpc::ClientContext late;
  EXPECT_EQ(Health(late), "context canceled");
}

TEST_F(CallContextTest, EachCallLeavesOneDebugLineWithKindDataSourceDurationAndOutcome) {
  Serve(1);
  testsupport::LogCapture log;
  grpc::ClientContext quick;
  EXPECT_EQ(Query(quick, "quick"), "");
  grpc::ClientContext cancelled;
  auto answer = std::async(std::launch::async, [&] { return Query(cancelled); });
  started_->wait();
  cancelled.TryCancel();
  answer.get();
  ASSERT_TRUE(services_->WaitForCalls(kPatience / 2));

  std::vector<std::string> finished;
  for (const auto& line : log.Lines()) {
    if (line.contains("\"call finished\"")) finished.push_back(line);
  }
  ASSERT_EQ(finished.size(), 2U) << log.All();
  EXPECT_THAT(finished[0], HasSubstr(R"("@level":"debug")"));
  EXPECT_THAT(finished[0], HasSubstr(R"("kind":"queryData","datasourceId":7,"duration":")"));
  EXPECT_THAT(finished[0], HasSubstr(R"(ms","outcome":"ok")"));
  EXPECT_THAT(finished[1], HasSubstr(R"("outcome":"context canceled")"));
}

}  // namespace
}  // namespace backend
