/*
 * Runs the plugin's services on a real gRPC server at a loopback port and calls them through
 * generated client stubs. A request's plugin context goes to the fixture's factory, which picks an
 * instance with all roles or one that answers queries alone, and the instance's result comes back
 * as a reply or a status. The fixture counts instances made and notes a requested shutdown, so a
 * test can tell whether a call got that far. Standard output is played by a pipe, and teardown
 * takes the parts down in reverse order of dependence.
 */
#include "backend/services.h"

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <stdexcept>

#include "backend/proto/goplugin.grpc.pb.h"
#include "backend/proto/pluginv2.grpc.pb.h"

namespace backend {
namespace {

using namespace std::chrono_literals;

// Answers each query with one frame; a query whose JSON is "throw" or "fail" makes the
// whole call throw or fail.
class QueryOnlyInstance : public Instance, public QueryDataHandler {
 public:
  // A query's JSON chooses the outcome, so a test can provoke an exception or a failed call from
  // the client side. Otherwise each refId gets a frame with one empty integer field.
  Result<QueryDataResponse> QueryData(const QueryDataRequest& request) override {
    QueryDataResponse response;
    for (const auto& query : request.queries) {
      if (query.json == "throw") {
        throw std::runtime_error("boom");
      }
      if (query.json == "fail") {
        return Fail("whole call failed");
      }
      Frame frame{.name = "response"};
      frame.fields.push_back(Field::Int64s("n"));
      response.responses[query.refId] = DataResponse{.frames = {frame}};
    }
    return response;
  }
};

// Inherits the query role and adds the other two. Which roles an instance has is a matter of its
// base classes, and QueryOnlyInstance lacks these two.
class FullInstance : public QueryOnlyInstance, public CheckHealthHandler, public CallResourceHandler {
 public:
  Result<CheckHealthResult> CheckHealth(const CheckHealthRequest& /*request*/) override {
    return CheckHealthResult{.status = HealthStatus::Ok, .message = "fine"};
  }
  Result<> CallResource(const CallResourceRequest& request,
                        const CallResourceResponseSender& sender) override {
    // Sends the request's path back as a header and its body as the body, so a test can see that
    // both arrived. The unusual code 201 shows that the code is passed on as well.
    return sender({.status = 201, .headers = {{"X-Path", {request.path}}}, .body = request.body});
  }
};

// The JSON text doubles as a switch: "query-only" makes the fixture's factory return the instance
// with the single role.
pluginv2::PluginContext ContextProto(std::int64_t id, std::string jsonData = "") {
  pluginv2::PluginContext context;
  auto* settings = context.mutable_datasourceinstancesettings();
  settings->set_id(id);
  settings->set_jsondata(std::move(jsonData));
  return context;
}

class ServicesTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(stdoutPipe_.data(), O_CLOEXEC), 0);
    // The relay gets the pipe's write end, the same descriptor the stdio test writes to, so the
    // test process keeps its own standard output.
    relay_ = OutputRelay::Start(stdoutPipe_[1]).value();
    services_ = std::make_unique<PluginServices>(
        [this](const DataSourceInstanceSettings& settings) -> Result<std::shared_ptr<Instance>> {
          // Counts factory calls, not requests: a request served by an instance that already
          // exists leaves it unchanged.
          ++made;
          if (settings.jsonData == "query-only") {
            return std::make_shared<QueryOnlyInstance>();
          }
          return std::make_shared<FullInstance>();
        },
        ServiceOptions{.relay = relay_.get(), .onShutdown = [this] { shutdownAsked = true; }});
    int port = 0;
    // Port 0 lets the system choose a free port, which Start reports through the pointer; the
    // channel below needs that number.
    server_ = services_->Start("127.0.0.1:0", &port);
    ASSERT_TRUE(server_);
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }

  // The order matters. The client channel goes first, then the services are told to stop before
  // the server waits up to a second for running calls. The server is destroyed before the services
  // it calls, and those before the relay they hold a plain pointer to. The pipe is closed last.
  void TearDown() override {
    channel.reset();
    services_->BeginShutdown();
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
    server_->Wait();
    server_.reset();
    services_.reset();
    relay_.reset();
    ::close(stdoutPipe_[0]);
    ::close(stdoutPipe_[1]);
  }

  grpc::Status Query(const pluginv2::PluginContext& context, std::string json,
                     pluginv2::QueryDataResponse* reply, std::string tenant = "") {
    pluginv2::QueryDataRequest request;
    *request.mutable_plugincontext() = context;
    auto* query = request.add_queries();
    query->set_refid("A");
    query->set_json(std::move(json));
    // A ClientContext serves one call, so a new one is made for each request.
    grpc::ClientContext call;
    // An empty tenant sends no metadata at all. The key is in lower case because gRPC metadata
    // keys have to be.
    if (!tenant.empty()) {
      call.AddMetadata("tenantid", tenant);
    }
    return pluginv2::Data::NewStub(channel)->QueryData(&call, request, reply);
  }

  grpc::Status Resource(const pluginv2::PluginContext& context,
                        std::vector<pluginv2::CallResourceResponse>* replies) {
    pluginv2::CallResourceRequest request;
    *request.mutable_plugincontext() = context;
    request.set_path("list-activity-modes");
    request.set_body("payload");
    grpc::ClientContext call;
    auto reader = pluginv2::Resource::NewStub(channel)->CallResource(&call, request);
    // Read returns false at the end of the stream and also on failure; Finish then tells which it
    // was. Replies received before a failure stay in the vector.
    for (pluginv2::CallResourceResponse reply; reader->Read(&reply);) {
      replies->push_back(reply);
    }
    return reader->Finish();
  }

  // Atomic because the server's threads write these two while the test thread reads them.
  std::atomic<int> made = 0;
  std::atomic<bool> shutdownAsked = false;
  std::shared_ptr<grpc::Channel> channel;

  int StdoutWriteEnd() const { return stdoutPipe_[1]; }

 private:
  std::array<int, 2> stdoutPipe_{};
  std::unique_ptr<OutputRelay> relay_;
  std::unique_ptr<PluginServices> services_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(ServicesTest, QueryDataReachesTheInstanceAndComesBackEncoded) {
  pluginv2::QueryDataResponse reply;
  ASSERT_TRUE(Query(ContextProto(1), "{}", &reply).ok());
  const auto& answer = reply.responses().at("A");
  EXPECT_EQ(answer.status(), 200);
  ASSERT_EQ(answer.frames_size(), 1);
  // "ARROW1" is the marker at the start of the Arrow file format, so the frame was sent encoded.
  EXPECT_TRUE(answer.frames(0).starts_with("ARROW1"));
}

// The same missing settings show up in two ways: queries and resource calls end with an error
// status, while the health call succeeds and carries the failure inside its reply.
TEST_F(ServicesTest, CallsWithoutSettingsFailWithTheSameMessage) {
  const std::string message = "data source instance settings cannot be nil";
  pluginv2::QueryDataResponse queryReply;
  const auto query = Query(pluginv2::PluginContext{}, "{}", &queryReply);
  EXPECT_EQ(query.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(query.error_message(), message);

  std::vector<pluginv2::CallResourceResponse> replies;
  const auto resource = Resource(pluginv2::PluginContext{}, &replies);
  EXPECT_EQ(resource.error_message(), message);
  EXPECT_TRUE(replies.empty());

  grpc::ClientContext call;
  pluginv2::CheckHealthResponse health;
  ASSERT_TRUE(pluginv2::Diagnostics::NewStub(channel)->CheckHealth(&call, {}, &health).ok());
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(health.message(), message);
  // None of the three calls reached the factory.
  EXPECT_EQ(made, 0);
}

// Covers two reasons for the same status. The health and resource calls reach an instance without
// those roles, while streaming and chunked queries are not offered whatever the instance, so those
// requests need no context.
TEST_F(ServicesTest, RolesAndServicesNotOfferedAnswerUnimplemented) {
  const auto queryOnly = ContextProto(2, "query-only");
  grpc::ClientContext healthCall;
  pluginv2::CheckHealthRequest healthRequest;
  *healthRequest.mutable_plugincontext() = queryOnly;
  pluginv2::CheckHealthResponse health;
  const auto healthStatus =
      pluginv2::Diagnostics::NewStub(channel)->CheckHealth(&healthCall, healthRequest, &health);

  std::vector<pluginv2::CallResourceResponse> replies;
  const auto resourceStatus = Resource(queryOnly, &replies);

  grpc::ClientContext streamCall;
  pluginv2::SubscribeStreamResponse subscribed;
  const auto streamStatus = pluginv2::Stream::NewStub(channel)->SubscribeStream(&streamCall, {}, &subscribed);

  grpc::ClientContext chunkedCall;
  auto chunked = pluginv2::Data::NewStub(channel)->QueryChunkedData(&chunkedCall, {});
  // Reads the stream to its end, since Finish gives the final status once no messages are left.
  for (pluginv2::QueryChunkedDataResponse ignored; chunked->Read(&ignored);) {
  }
  const auto chunkedStatus = chunked->Finish();

  for (const auto& status : {healthStatus, resourceStatus, streamStatus, chunkedStatus}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
  }
}

TEST_F(ServicesTest, HandlerFailuresAndExceptionsBecomeErrorStatusesAndServingGoesOn) {
  pluginv2::QueryDataResponse reply;
  const auto thrown = Query(ContextProto(1), "throw", &reply);
  EXPECT_EQ(thrown.error_code(), grpc::StatusCode::UNKNOWN);
  // Searches for the text instead of comparing it whole, because an exception's message may be
  // wrapped in more words. A failure returned by the handler, below, has to arrive unchanged.
  EXPECT_NE(thrown.error_message().find("boom"), std::string::npos) << thrown.error_message();

  const auto failed = Query(ContextProto(1), "fail", &reply);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(failed.error_message(), "whole call failed");

  // The same context as before, so neither the exception nor the failure stopped the server from
  // answering.
  EXPECT_TRUE(Query(ContextProto(1), "{}", &reply).ok());
}

TEST_F(ServicesTest, TenantMetadataKeepsInstancesApart) {
  pluginv2::QueryDataResponse reply;
  for (const std::string tenant : {"a", "b", "a", ""})
    ASSERT_TRUE(Query(ContextProto(1), "{}", &reply, tenant).ok());
  // Four calls but three instances: "a", "b" and no tenant have one each, and the second call for
  // "a" reuses the first.
  EXPECT_EQ(made, 3);
}

TEST_F(ServicesTest, ResourceReplyIsOneMessage) {
  std::vector<pluginv2::CallResourceResponse> replies;
  ASSERT_TRUE(Resource(ContextProto(1), &replies).ok());
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].code(), 201);
  EXPECT_EQ(replies[0].body(), "payload");
  EXPECT_EQ(replies[0].headers().at("X-Path").values(0), "list-activity-modes");
}

TEST_F(ServicesTest, RequestAboveSixteenMebibytesIsRefusedWithoutHarm) {
  pluginv2::QueryDataResponse reply;
  // The query text alone is one byte over the limit, so the message is too large whatever its
  // other fields add. It is refused before any handler runs, hence no instance is made, and the
  // next call on the same channel works.
  const auto refused = Query(ContextProto(1), std::string(kMaxReceiveMessageBytes + 1, 'x'), &reply);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(Query(ContextProto(1), "{}", &reply).ok());
}

// The controller call merely invokes the onShutdown callback, which here sets a flag. The server
// must keep answering until its owner stops it, as the query afterwards shows.
TEST_F(ServicesTest, ControllerShutdownOnlyAsksForTheStop) {
  grpc::ClientContext call;
  plugin::Empty reply;
  EXPECT_TRUE(plugin::GRPCController::NewStub(channel)->Shutdown(&call, {}, &reply).ok());
  EXPECT_TRUE(shutdownAsked);
  pluginv2::QueryDataResponse queryReply;
  EXPECT_TRUE(Query(ContextProto(1), "{}", &queryReply).ok());
}

TEST_F(ServicesTest, StdioStreamCarriesWhatIsWrittenToStandardOutput) {
  grpc::ClientContext call;
  // Bounds the wait: if the written line never came through, Read would fail after ten seconds
  // instead of blocking the test.
  call.set_deadline(std::chrono::system_clock::now() + 10s);
  auto stream = plugin::GRPCStdio::NewStub(channel)->StreamStdio(&call, {});
  const std::string line = "Unable to get manifest\n";
  ASSERT_EQ(::write(StdoutWriteEnd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));

  plugin::StdioData data;
  ASSERT_TRUE(stream->Read(&data));
  EXPECT_EQ(data.channel(), plugin::StdioData::STDOUT);
  // The line comes back byte for byte, with its newline.
  EXPECT_EQ(data.data(), line);
  // One message is enough here, so the call is cancelled and the stream is not read to its end.
  call.TryCancel();
}

TEST_F(ServicesTest, HealthServiceReportsThePluginServing) {
  // The generic stub sends raw bytes to a method given by its path, so the test needs no generated
  // code for the health service.
  grpc::GenericStub generic(channel);
  grpc::CompletionQueue queue;
  for (const std::string service : {"plugin", ""}) {
    // HealthCheckRequest{service} and the expected HealthCheckResponse{status: SERVING}.
    std::string request =
        service.empty() ? "" : "\x0a" + std::string(1, static_cast<char>(service.size())) + service;
    // For "plugin" the request is the tag 0x0a (field 1, length-delimited), the length 6 and the
    // six letters. One byte is enough for a length below 128. An empty service name is a default
    // value, which protobuf leaves out, so that message has no bytes.
    grpc::Slice slice(request);
    grpc::ByteBuffer requestBuffer(&slice, 1);
    grpc::ClientContext call;
    auto pending = generic.PrepareUnaryCall(&call, "/grpc.health.v1.Health/Check", requestBuffer, &queue);
    pending->StartCall();
    grpc::ByteBuffer responseBuffer;
    grpc::Status status;
    // Asks for the reply and status to be filled in later. They may be read only after the queue
    // has delivered this event, which is why Next comes before the status check.
    pending->Finish(&responseBuffer, &status, &call);
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
    ASSERT_TRUE(status.ok()) << service << ": " << status.error_message();
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(responseBuffer.Dump(&slices).ok());
    std::string response;
    // A byte buffer may be split into several slices, so they are joined before the comparison.
    for (const auto& part : slices) {
      response.append(reinterpret_cast<const char*>(part.begin()), part.size());
    }
    // The tag 0x08 stands for field 1 as a varint, and the value 1 is SERVING.
    EXPECT_EQ(response, std::string("\x08\x01")) << "service \"" << service << "\"";
  }
  queue.Shutdown();
}

}  // namespace
}  // namespace backend
