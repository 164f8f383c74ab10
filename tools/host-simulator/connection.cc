/*
 * Makes gRPC calls to a plugin over one channel and returns each outcome as a converted reply or
 * as an RpcFailure holding the gRPC status. Every unary or streamed call gets its own context,
 * since gRPC allows a ClientContext to serve a single call. Beside the calls, two background
 * threads drain the broker and stdio streams, and the stdio one gathers text under a mutex for the
 * Relayed accessors. Both threads hold a reference into the streams object, so they must be joined
 * before it is destroyed; the destructor does this through CloseHostStreams. The DataSource
 * overloads build a full request and pass it to the overloads that send it.
 */
#include "tools/host-simulator/connection.h"

#include <array>
#include <climits>
#include <condition_variable>
#include <utility>

#include "backend/proto/goplugin.grpc.pb.h"
#include "backend/proto/pluginv2.grpc.pb.h"
#include "tools/arrow-reader/arrow_reader.h"
#include "tools/host-simulator/health.grpc.pb.h"

namespace hostsim {
namespace {

// Indexed by the numeric gRPC status code, so the order must stay that of grpc::StatusCode: entry
// 12 is UNIMPLEMENTED, entry 16 UNAUTHENTICATED.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

RpcFailure FailureOf(const grpc::Status& status) {
  return {.code = status.error_code(), .message = status.error_message()};
}

}  // namespace

std::string RpcFailure::CodeName() const {
  // A negative code becomes a huge unsigned index, so the one bound check below covers both ends.
  // Code 17 gives "CODE_17".
  const auto index = static_cast<std::size_t>(code);
  return index < kCodeNames.size() ? std::string(kCodeNames[index]) : "CODE_" + std::to_string(index);
}

std::string RpcFailure::Describe() const {
  return CodeName() + " (" + std::to_string(static_cast<int>(code)) + "): " + message;
}

std::string_view Name(UnservedCall call) {
  // In the order of UnservedCall.
  constexpr std::array<std::string_view, 4> kNames = {"SubscribeStream", "RunStream", "PublishStream",
                                                      "QueryChunkedData"};
  // The returned view points at a string literal and so outlives this function's array. A value
  // outside the enum gives "?".
  const auto index = static_cast<std::size_t>(call);
  return index < kNames.size() ? kNames[index] : "?";
}

// The result is exactly `bytes` long once that covers the 14 characters of the frame: 20 gives 6
// letters of padding. A smaller value, such as 10, still gives the 14-character object with an
// empty string, so the JSON stays well formed.
std::string PaddedQueryJson(std::size_t bytes) {
  constexpr std::string_view kOpen = R"({"padding":")";
  constexpr std::string_view kClose = R"("})";
  std::string json(kOpen);
  const auto frame = kOpen.size() + kClose.size();
  json.append(bytes > frame ? bytes - frame : 0, 'x');
  json += kClose;
  return json;
}

// One stub per service, all sharing the channel. Defined here so that the header needs none of the
// generated protobuf headers.
struct HostConnection::Stubs {
  explicit Stubs(const std::shared_ptr<grpc::Channel>& channel)
      : data(pluginv2::Data::NewStub(channel)),
        diagnostics(pluginv2::Diagnostics::NewStub(channel)),
        resource(pluginv2::Resource::NewStub(channel)),
        stream(pluginv2::Stream::NewStub(channel)),
        controller(plugin::GRPCController::NewStub(channel)),
        stdio(plugin::GRPCStdio::NewStub(channel)),
        broker(plugin::GRPCBroker::NewStub(channel)),
        health(grpc::health::v1::Health::NewStub(channel)) {}

  std::unique_ptr<pluginv2::Data::Stub> data;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics;
  std::unique_ptr<pluginv2::Resource::Stub> resource;
  std::unique_ptr<pluginv2::Stream::Stub> stream;
  std::unique_ptr<plugin::GRPCController::Stub> controller;
  std::unique_ptr<plugin::GRPCStdio::Stub> stdio;
  std::unique_ptr<plugin::GRPCBroker::Stub> broker;
  std::unique_ptr<grpc::health::v1::Health::Stub> health;
};

// The two long-lived streams the host keeps open, each read by a thread of its own.
struct HostConnection::HostStreams {
  // Each stream has its own context, which must live as long as the stream and is also the handle
  // that Close cancels it by. Neither context gets a deadline, as the streams stay open for the
  // whole session.
  grpc::ClientContext brokerContext;
  std::unique_ptr<grpc::ClientReaderWriter<plugin::ConnInfo, plugin::ConnInfo>> broker;
  std::thread brokerReader;

  grpc::ClientContext stdioContext;
  std::unique_ptr<grpc::ClientReader<plugin::StdioData>> stdio;
  std::thread stdioReader;

  // Guards the two relayed texts, which the stdio reader appends to while callers search or copy
  // them. Mutable, like the condition variable, so that const accessors can lock and wait.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string relayedStdout;
  std::string relayedStderr;

  // Set by the first close of each kind; later closes then do nothing. This lets CloseBroker,
  // Close and the destructor follow one another in one session.
  bool brokerClosed = false;
  bool closed = false;

  void CloseBroker() {
    // Half-closes the stream: the plugin sees the end of our messages, while brokerReader goes on
    // reading what the plugin sends. gRPC permits one WritesDone per stream, hence the flag.
    if (!std::exchange(brokerClosed, true)) broker->WritesDone();
  }

  // Readers only read; the stream is finished here, once its reader has stopped.
  void Close() {
    if (std::exchange(closed, true)) return;
    CloseBroker();
    // Cancelling makes a blocked Read return false, which ends the reader loops. Without it the
    // joins below could wait for as long as the plugin keeps its streams open.
    brokerContext.TryCancel();
    stdioContext.TryCancel();
    brokerReader.join();
    stdioReader.join();
    // Finish collects the final status, which is dropped: after a cancel it is normally CANCELLED
    // and says nothing about the plugin.
    broker->Finish();
    stdio->Finish();
  }
};

backend::Result<std::unique_ptr<HostConnection>> HostConnection::Dial(const Handshake& handshake,
                                                                      PluginIdentity plugin) {
  // Both limits are raised because gRPC otherwise caps received messages at 4 MB, which would make
  // a large reply fail on this side rather than show what the plugin does.
  grpc::ChannelArguments arguments;
  // The host's plugin client allows messages of any size either way.
  arguments.SetMaxReceiveMessageSize(INT_MAX);
  arguments.SetMaxSendMessageSize(INT_MAX);
  // Sets the authority sent with every call, in place of the one gRPC derives from the target.
  arguments.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "unused");
  // gRPC connects lazily, so a channel here does not prove that the plugin is listening; that
  // shows in the first call.
  auto channel =
      grpc::CreateCustomChannel(handshake.GrpcTarget(), grpc::InsecureChannelCredentials(), arguments);
  if (!channel) return backend::Fail("cannot create a channel to " + handshake.GrpcTarget());
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<HostConnection>(new HostConnection(std::move(channel), std::move(plugin)));
}

HostConnection::HostConnection(std::shared_ptr<grpc::Channel> channel, PluginIdentity plugin)
    : channel_(std::move(channel)), plugin_(std::move(plugin)), stubs_(std::make_unique<Stubs>(channel_)) {}

// Destroying a std::thread that is still joinable ends the program, so the readers must be stopped
// before streams_ is released.
HostConnection::~HostConnection() { CloseHostStreams(); }

void HostConnection::OpenHostStreams() {
  // The streams object is kept after closing, so a second call does nothing, whether the streams
  // are open or already closed.
  if (streams_) return;
  streams_ = std::make_unique<HostStreams>();
  // The threads capture this reference rather than `this`; it stays valid because the object sits
  // on the heap and is released only after the joins.
  auto& streams = *streams_;
  streams.broker = stubs_->broker->StartStream(&streams.brokerContext);
  streams.brokerReader = std::thread([&streams] {
    plugin::ConnInfo info;
    // Messages are read and discarded, so that the stream keeps flowing and its end is noticed.
    while (streams.broker->Read(&info)) {
    }
  });
  streams.stdio = stubs_->stdio->StreamStdio(&streams.stdioContext, google::protobuf::Empty());
  streams.stdioReader = std::thread([&streams] {
    plugin::StdioData data;
    while (streams.stdio->Read(&data)) {
      // Locked for one message at a time, never during the blocking Read, so callers can get at
      // the text between messages. Data on any channel but STDERR is added to stdout.
      const std::lock_guard lock(streams.mutex);
      (data.channel() == plugin::StdioData::STDERR ? streams.relayedStderr : streams.relayedStdout) +=
          data.data();
      streams.changed.notify_all();
    }
  });
}

void HostConnection::CloseBroker() {
  if (streams_) streams_->CloseBroker();
}

void HostConnection::CloseHostStreams() {
  if (streams_) streams_->Close();
}

std::string HostConnection::RelayedStdout() const {
  // Before OpenHostStreams there is no text to return. After closing, the text gathered so far can
  // still be read.
  if (!streams_) return {};
  const std::lock_guard lock(streams_->mutex);
  return streams_->relayedStdout;
}

std::string HostConnection::RelayedStderr() const {
  if (!streams_) return {};
  const std::lock_guard lock(streams_->mutex);
  return streams_->relayedStderr;
}

bool HostConnection::WaitForRelayedStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  if (!streams_) return false;
  std::unique_lock lock(streams_->mutex);
  // The predicate is tested before the first wait, so text that has already arrived returns true
  // at once. It searches everything received, so "ready" is found even when it came as "rea" and
  // "dy". The end of the stream does not wake the waiter; it then waits out the timeout and
  // returns the last test's result.
  return streams_->changed.wait_for(lock, timeout,
                                    [&] { return streams_->relayedStdout.find(text) != std::string::npos; });
}

void HostConnection::Prepare(grpc::ClientContext& context, const CallMetadata& metadata) const {
  // The deadline is a fixed point in time that covers the whole call. For a streamed reply it
  // limits all the reads together, not each one.
  context.set_deadline(std::chrono::system_clock::now() + callTimeout_);
  // An empty tenant sends no key at all, rather than a key with an empty value. gRPC requires
  // metadata keys in lower case.
  if (!metadata.tenant.empty()) context.AddMetadata("tenantid", metadata.tenant);
}

RpcResult<backend::CheckHealthResult> HostConnection::CheckHealth(const backend::CheckHealthRequest& request,
                                                                  const CallMetadata& metadata) {
  pluginv2::CheckHealthResponse response;
  grpc::ClientContext context;
  Prepare(context, metadata);
  const auto status =
      stubs_->diagnostics->CheckHealth(&context, backend::adapters::ToProto(request), &response);
  if (!status.ok()) return std::unexpected(FailureOf(status));
  return backend::adapters::FromProto(response);
}

RpcResult<QueryReply> HostConnection::QueryData(const backend::QueryDataRequest& request,
                                                const CallMetadata& metadata) {
  pluginv2::QueryDataResponse response;
  grpc::ClientContext context;
  Prepare(context, metadata);
  const auto status = stubs_->data->QueryData(&context, backend::adapters::ToProto(request), &response);
  if (!status.ok()) return std::unexpected(FailureOf(status));

  QueryReply reply;
  for (auto& [refId, received] : backend::adapters::FromProto(response)) {
    DataReply data{std::move(received), {}, {}, {}};
    // Each frame adds one entry to all three lists, so index i means the same frame in each. A
    // frame that cannot be decoded adds its error and two empty metadata entries: with three
    // frames and a broken second one, decoded[1] holds the error and decoded[2] is still the third
    // frame. The call itself still succeeds.
    for (const auto& bytes : data.frames) {
      auto file = arrow_reader::DecodeArrowFile(bytes);
      data.fieldMetadata.push_back(file ? std::move(file->fieldMetadata)
                                        : std::vector<arrow_reader::ArrowMetadata>{});
      data.schemaMetadata.push_back(file ? std::move(file->schemaMetadata) : arrow_reader::ArrowMetadata{});
      data.decoded.push_back(file ? backend::Result<backend::Frame>(std::move(file->frame))
                                  : std::unexpected(file.error()));
    }
    reply.emplace(refId, std::move(data));
  }
  return reply;
}

RpcResult<ResourceReply> HostConnection::CallResource(const backend::CallResourceRequest& request,
                                                      const CallMetadata& metadata) {
  grpc::ClientContext context;
  Prepare(context, metadata);
  auto reader = stubs_->resource->CallResource(&context, backend::adapters::ToProto(request));
  ResourceReply reply;
  pluginv2::CallResourceResponse message;
  // The reply comes in pieces: bodies "ab" and "cd" give body "abcd" and messages 2, while status
  // and headers are taken from the first piece alone.
  while (reader->Read(&message)) {
    auto received = backend::adapters::FromProto(message);
    if (reply.messages++ == 0) {
      reply.status = received.status;
      reply.headers = std::move(received.headers);
    }
    reply.body += received.body;
  }
  // Read returns false both at a normal end and on failure; only Finish tells them apart. On
  // failure the body gathered so far is dropped.
  const auto status = reader->Finish();
  if (!status.ok()) return std::unexpected(FailureOf(status));
  // A stream that ends with OK but sent nothing has no status or headers to report, so it is
  // turned into a failure made on this side.
  if (reply.messages == 0)
    return std::unexpected(RpcFailure{.code = grpc::StatusCode::INTERNAL, .message = "no resource reply"});
  return reply;
}

RpcResult<backend::CheckHealthResult> HostConnection::CheckHealth(const DataSource& source) {
  // The tenant travels beside the request as gRPC metadata, so it is passed on separately here and
  // in the two overloads below.
  return CheckHealth(HealthRequest(plugin_, source), {.tenant = source.tenant});
}

RpcResult<QueryReply> HostConnection::QueryData(const DataSource& source,
                                                std::vector<backend::DataQuery> queries) {
  return QueryData(QueryRequest(plugin_, source, std::move(queries)), {.tenant = source.tenant});
}

RpcResult<ResourceReply> HostConnection::CallResource(const DataSource& source,
                                                      backend::CallResourceRequest resource) {
  return CallResource(ResourceRequest(plugin_, source, std::move(resource)), {.tenant = source.tenant});
}

RpcResult<std::string> HostConnection::CollectMetrics() {
  pluginv2::CollectMetricsRequest request;
  *request.mutable_plugincontext() =
      backend::adapters::ToProto(backend::PluginContext{.pluginId = plugin_.id});
  pluginv2::CollectMetricsResponse response;
  grpc::ClientContext context;
  // Metrics concern the plugin as a whole, so the context names only the plugin and no tenant is
  // sent.
  Prepare(context, {});
  const auto status = stubs_->diagnostics->CollectMetrics(&context, request, &response);
  if (!status.ok()) return std::unexpected(FailureOf(status));
  return response.metrics().prometheus();
}

RpcResult<int> HostConnection::HealthServiceCheck(const std::string& service) {
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  grpc::health::v1::HealthCheckResponse response;
  grpc::ClientContext context;
  Prepare(context, {});
  const auto status = stubs_->health->Check(&context, request, &response);
  if (!status.ok()) return std::unexpected(FailureOf(status));
  // Kept as a plain int so that a status this build has no name for still reaches the caller
  // unchanged.
  return static_cast<int>(response.status());
}

// Success means that the plugin answered with OK; the caller decides whether that was wanted.
// Whatever the plugin sends in reply is discarded.
RpcResult<> HostConnection::Call(UnservedCall call, const DataSource& source) {
  grpc::ClientContext context;
  Prepare(context, {.tenant = source.tenant});
  const pluginv2::PluginContext pluginContext =
      backend::adapters::ToProto(HostContext(plugin_, source.settings));
  const auto finish = [](const grpc::Status& status) -> RpcResult<> {
    if (!status.ok()) return std::unexpected(FailureOf(status));
    return {};
  };
  switch (call) {
    case UnservedCall::SubscribeStream: {
      pluginv2::SubscribeStreamRequest request;
      *request.mutable_plugincontext() = pluginContext;
      request.set_path("stream");
      pluginv2::SubscribeStreamResponse response;
      return finish(stubs_->stream->SubscribeStream(&context, request, &response));
    }
    case UnservedCall::PublishStream: {
      pluginv2::PublishStreamRequest request;
      *request.mutable_plugincontext() = pluginContext;
      request.set_path("stream");
      pluginv2::PublishStreamResponse response;
      return finish(stubs_->stream->PublishStream(&context, request, &response));
    }
    case UnservedCall::RunStream: {
      pluginv2::RunStreamRequest request;
      *request.mutable_plugincontext() = pluginContext;
      request.set_path("stream");
      auto reader = stubs_->stream->RunStream(&context, request);
      pluginv2::StreamPacket packet;
      // The status is available only once the stream has been read to its end. A plugin that keeps
      // sending is cut off by the deadline from Prepare, and the call then fails with
      // DEADLINE_EXCEEDED.
      while (reader->Read(&packet)) {
      }
      return finish(reader->Finish());
    }
    case UnservedCall::QueryChunkedData: {
      pluginv2::QueryDataRequest request;
      *request.mutable_plugincontext() = pluginContext;
      request.add_queries()->set_refid("A");
      auto reader = stubs_->data->QueryChunkedData(&context, request);
      pluginv2::QueryChunkedDataResponse chunk;
      while (reader->Read(&chunk)) {
      }
      return finish(reader->Finish());
    }
  }
  // Reached only by a value outside the enum, as each case returns.
  return std::unexpected(RpcFailure{.code = grpc::StatusCode::INVALID_ARGUMENT, .message = "unknown call"});
}

RpcResult<> HostConnection::Shutdown() {
  plugin::Empty request;
  plugin::Empty response;
  grpc::ClientContext context;
  // A fixed two seconds, independent of SetCallTimeout, so a long call timeout does not hold up
  // the stop.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  const auto status = stubs_->controller->Shutdown(&context, request, &response);
  if (!status.ok()) return std::unexpected(FailureOf(status));
  return {};
}

}  // namespace hostsim
