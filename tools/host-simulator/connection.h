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

#include "backend/adapters.h"
#include "backend/frame.h"
#include "backend/result.h"
#include "backend/types.h"
#include "tools/arrow-reader/arrow_reader.h"
#include "tools/host-simulator/handshake.h"
#include "tools/host-simulator/requests.h"

namespace hostsim {

// A call that failed at the transport: its gRPC status.
struct RpcFailure {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;

  std::string CodeName() const;
  std::string Describe() const;  // "UNIMPLEMENTED (12): message"
};

template <class T = void>
using RpcResult = std::expected<T, RpcFailure>;

// One query's answer as received, and each of its frames read back with the project's reader.
struct DataReply : backend::adapters::ReceivedDataResponse {
  std::vector<backend::Result<backend::Frame>> decoded;  // one per frame, in order
  // One per frame: the metadata of each decoded field, as the file lists it.
  std::vector<std::vector<arrow_reader::ArrowMetadata>> fieldMetadata;
  // One per frame: the schema's metadata (Grafana's "meta" among it).
  std::vector<arrow_reader::ArrowMetadata> schemaMetadata;
};

using QueryReply = std::map<std::string, DataReply>;

// A resource call's answer: the status and headers of the first message, every message's body
// in order.
struct ResourceReply : backend::CallResourceResponse {
  int messages = 0;
};

// gRPC metadata the host sends beside a request.
struct CallMetadata {
  std::string tenant;  // "tenantid", when not empty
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
  // Calls made through the connection are about `plugin`.
  static backend::Result<std::unique_ptr<HostConnection>> Dial(const Handshake& handshake,
                                                               PluginIdentity plugin);

  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;
  ~HostConnection();

  // Opens plugin.GRPCBroker/StartStream and plugin.GRPCStdio/StreamStdio; as for the
  // host, their failures do not matter.
  void OpenHostStreams();

  const PluginIdentity& Plugin() const { return plugin_; }

  // The host layer's requests, converted for the wire by backend/adapters; the replies read back.
  RpcResult<backend::CheckHealthResult> CheckHealth(const backend::CheckHealthRequest& request,
                                                    const CallMetadata& metadata = {});
  RpcResult<QueryReply> QueryData(const backend::QueryDataRequest& request,
                                  const CallMetadata& metadata = {});
  RpcResult<ResourceReply> CallResource(const backend::CallResourceRequest& request,
                                        const CallMetadata& metadata = {});

  // The same calls about a data source, with the context the host fills in (requests.h).
  RpcResult<backend::CheckHealthResult> CheckHealth(const DataSource& source);
  RpcResult<QueryReply> QueryData(const DataSource& source, std::vector<backend::DataQuery> queries);
  RpcResult<ResourceReply> CallResource(const DataSource& source, backend::CallResourceRequest resource);

  RpcResult<std::string> CollectMetrics();
  // grpc.health.v1.Health/Check; the serving status (1 = SERVING).
  RpcResult<int> HealthServiceCheck(const std::string& service = "plugin");
  RpcResult<> Call(UnservedCall call, const DataSource& source);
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
  HostConnection(std::shared_ptr<grpc::Channel> channel, PluginIdentity plugin);
  void Prepare(grpc::ClientContext& context, const CallMetadata& metadata) const;

  struct Stubs;
  std::shared_ptr<grpc::Channel> channel_;
  PluginIdentity plugin_;
  std::unique_ptr<Stubs> stubs_;
  std::chrono::milliseconds callTimeout_{30000};

  struct HostStreams;
  std::unique_ptr<HostStreams> streams_;
};

}  // namespace hostsim
