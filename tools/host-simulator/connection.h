#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/frame.h"
#include "backend/result.h"
#include "backend/types.h"
#include "tools/host-simulator/handshake.h"

namespace hostsim {

// The data source a call is made for, as the host sends its settings.
struct Settings {
  std::int64_t id = 1;
  std::string uid = "a";
  std::string name = "Qelmira";
  std::int64_t lastUpdatedMs = 1000;
  std::string apiKey;  // the secure setting "apiKey"; empty: not sent
  std::string jsonData = "{}";
  std::string tenant;  // sent as the "tenantid" metadata when not empty
};

inline constexpr std::string_view kPluginId = "tarrowin-qelmira-datasource";

// A call that failed at the transport: its gRPC status.
struct RpcFailure {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;

  std::string CodeName() const;
  std::string Describe() const;  // "UNIMPLEMENTED (12): message"
};

template <class T = void>
using RpcResult = std::expected<T, RpcFailure>;

struct HealthReply {
  backend::HealthStatus status = backend::HealthStatus::Unknown;
  std::string message;
  std::string jsonDetails;
};

struct QuerySpec {
  std::string refId = "A";
  std::string json = "{}";
  std::int64_t fromMs = 0;
  std::int64_t toMs = 0;
  std::string queryType;
  std::int64_t maxDataPoints = 1000;
  std::int64_t intervalMs = 1000;
};

struct FrameReply {
  std::string bytes;                        // one Arrow IPC file, as received
  backend::Result<backend::Frame> decoded;  // read back with the project's reader
};

struct DataReply {
  std::vector<FrameReply> frames;
  std::string error;
  int status = 0;
  std::string errorSource;
};

using QueryReply = std::map<std::string, DataReply>;

struct ResourceSpec {
  std::string path;
  std::string method = "GET";
  std::string body;
  backend::Headers headers;
};

struct ResourceReply {
  int code = 0;  // from the first message, as the host takes it
  backend::Headers headers;
  std::string body;  // every message's body, in order
  int messages = 0;
};

// The calls the host makes that a data source leaves unserved.
enum class UnservedCall { SubscribeStream, RunStream, PublishStream, QueryChunkedData };
std::string_view Name(UnservedCall call);

// A query body of about `bytes` bytes, to probe the plugin's message size limit.
std::string PaddedQueryJson(std::size_t bytes);

// One plaintext gRPC connection to the plugin, used as the host uses it: the broker and
// stdio streams opened at once, then any calls, from any thread.
class HostConnection {
 public:
  static backend::Result<std::unique_ptr<HostConnection>> Dial(const Handshake& handshake);

  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;
  ~HostConnection();

  // Opens plugin.GRPCBroker/StartStream and plugin.GRPCStdio/StreamStdio; as for the
  // host, their failures do not matter.
  void OpenHostStreams();

  RpcResult<HealthReply> CheckHealth(const Settings& settings);
  RpcResult<QueryReply> QueryData(const Settings& settings, const std::vector<QuerySpec>& queries);
  RpcResult<ResourceReply> CallResource(const Settings& settings, const ResourceSpec& resource);
  RpcResult<std::string> CollectMetrics();
  // grpc.health.v1.Health/Check; the serving status (1 = SERVING).
  RpcResult<int> HealthServiceCheck(const std::string& service = "plugin");
  RpcResult<> Call(UnservedCall call, const Settings& settings);
  // plugin.GRPCController/Shutdown; the plugin may drop the connection before replying.
  RpcResult<> Shutdown();

  // Ends our side of the broker stream, as the host does before Shutdown.
  void CloseBroker();
  // Ends the broker stream (if still open) and cancels the stdio stream.
  void CloseHostStreams();

  // What arrived through the stdio stream so far, per channel.
  std::string RelayedStdout() const;
  std::string RelayedStderr() const;
  bool WaitForRelayedStdout(std::string_view text, std::chrono::milliseconds timeout) const;

  void SetCallTimeout(std::chrono::milliseconds timeout) { callTimeout_ = timeout; }

 private:
  explicit HostConnection(std::shared_ptr<grpc::Channel> channel);
  void Prepare(grpc::ClientContext& context, const Settings* settings) const;

  struct Stubs;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stubs> stubs_;
  std::chrono::milliseconds callTimeout_{30000};

  struct HostStreams;
  std::unique_ptr<HostStreams> streams_;
};

}  // namespace hostsim
