/*
 * Implements the gRPC services the host calls and the object that owns them. A data, health or
 * resource call opens a CallScope, converts the request, binds the instance for its plugin context
 * and runs that instance's handler inside Guarded, so that errors and exceptions become a status.
 * The services share one InstanceManager and one CallWatch, both held by PluginServices::Services.
 * At shutdown BeginShutdown comes first, since it ends the stdio stream and cancels the watched
 * calls that WaitForCalls then waits for.
 */
#include "backend/services.h"

#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>

#include <array>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "backend/adapters.h"
#include "backend/call_watch.h"
#include "backend/log.h"
#include "backend/metrics.h"
#include "backend/proto/goplugin.grpc.pb.h"
#include "backend/proto/pluginv2.grpc.pb.h"

namespace backend {
namespace {

using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

// How often the stdio stream looks whether the host has left it. A shutdown wakes it at once, so
// this bounds only how long a stream the host dropped keeps its thread; each look costs a wake-up
// of the whole process, paid by every query's CPU time.
constexpr auto kStdioPollInterval = std::chrono::seconds(1);
// Without a relay nothing wakes the stream: it looks as often as a shutdown may wait.
constexpr auto kNoRelayPollInterval = std::chrono::milliseconds(100);

// Handlers are other people's code: nothing they throw may reach gRPC, which would end
// the process.
template <class Body>
Status Guarded(const char* call, Body&& body) {
  // A std::runtime_error("x") thrown under "QueryData" becomes the status message "QueryData
  // failed: x"; the last handler takes whatever does not derive from std::exception.
  try {
    return body();
  } catch (const std::exception& exception) {
    return {StatusCode::UNKNOWN, std::string(call) + " failed: " + exception.what()};
  } catch (...) {
    return {StatusCode::UNKNOWN, std::string(call) + " failed: unknown exception"};
  }
}

// gRPC metadata keys are lower case, and a value is not null-terminated, so it is copied by its
// length. A call without the key gives an empty tenant.
std::string TenantId(const ServerContext& context) {
  const auto& metadata = context.client_metadata();
  const auto found = metadata.find("tenantid");
  if (found == metadata.end()) {
    return {};
  }
  return {found->second.data(), found->second.size()};
}

// Only the message travels to the host; the error's cause is not part of the status.
Status ErrorStatus(const Error& error) { return {StatusCode::UNKNOWN, error.message}; }

// Go's way of writing a duration, which the host's log readers know: "1.5s", "12.345ms".
std::string DurationText(std::chrono::steady_clock::duration duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  std::array<char, 32> text{};
  // 1.5 seconds gives "1.500s" and 0.012345 seconds gives "12.345ms"; three decimals are always
  // written.
  if (seconds >= 1) {
    std::snprintf(text.data(), text.size(), "%.3fs", seconds);
  } else {
    std::snprintf(text.data(), text.size(), "%.3fms", seconds * 1000);
  }
  return text.data();
}

// One call from the host: the context its work runs under, and one debug line when it ends
// with its kind, data source, duration and outcome.
class CallScope {
 public:
  CallScope(CallWatch& watch, const ServerContext& call, std::string_view kind)
      : kind_(kind), started_(std::chrono::steady_clock::now()), watched_(watch.Begin(call, kind)) {}
  // A copy would write a second log line for the same call.
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Members are destroyed after this body, so the watched call and its context are still there to
  // be asked how the call ended.
  ~CallScope() {
    // A call the host gave up on, or that shutdown ended, ended that way whatever it answered.
    if (auto ended = watched_->context().Err(); !ended) {
      outcome_ = ended.error().message;
    }
    log::Default().Debug("call finished",
                         {{"kind", std::string(kind_)},
                          {"datasourceId", dataSourceId_},
                          {"duration", DurationText(std::chrono::steady_clock::now() - started_)},
                          {"outcome", outcome_}});
  }

  Context context() const { return watched_->context(); }
  // Without data source settings the id stays 0 in the log line. The handlers call this before
  // Bind, so a call whose instance cannot be made is still logged with its data source.
  void About(const PluginContext& pluginContext) {
    if (pluginContext.dataSourceInstanceSettings)
      dataSourceId_ = pluginContext.dataSourceInstanceSettings->id;
  }
  // Changes only the log line, not the reply: this is how a call answered with OK can still be
  // logged as an error.
  void Failed(std::string why) { outcome_ = "error: " + std::move(why); }
  // Passes the status through, so a handler's result can be wrapped in the return statement. An OK
  // status leaves the outcome alone and keeps an error noted earlier, such as a failed query
  // inside a good reply.
  Status Failed(const Status& status) {
    if (!status.ok()) Failed(status.error_message());
    return status;
  }

 private:
  // A view, not a copy: the text must outlive the scope, as the endpoint constants passed here do.
  std::string_view kind_;
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<CallWatch::Call> watched_;
  std::int64_t dataSourceId_ = 0;
  std::string outcome_ = "ok";
};

// The instance for a call and its handler for one role.
template <class Role>
struct Bound {
  std::shared_ptr<Instance> instance;  // keeps the handler alive for the call
  // Null when the instance does not implement the role; the callers answer UNIMPLEMENTED then.
  Role* handler = nullptr;
};

template <class Role>
Result<Bound<Role>> Bind(InstanceManager& instances, const PluginContext& pluginContext,
                         const ServerContext& context) {
  auto instance = instances.Get(pluginContext, TenantId(context));
  if (!instance) {
    return std::unexpected(instance.error());
  }
  // The cast looks at the instance's real type. Moving the shared pointer afterwards leaves the
  // object where it is, so the handler pointer stays valid.
  auto* handler = dynamic_cast<Role*>(instance->get());
  return Bound<Role>{std::move(*instance), handler};
}

// The first query error of an answer, for the call's log line.
std::optional<std::string> FirstQueryError(const QueryDataResponse& response) {
  for (const auto& [refId, answer] : response.responses) {
    if (!answer.error.empty()) return refId + ": " + answer.error;
  }
  return std::nullopt;
}

class DataService final : public pluginv2::Data::Service {
 public:
  DataService(InstanceManager& instances, CallWatch& calls) : instances_(instances), calls_(calls) {}

  Status QueryData(ServerContext* context, const pluginv2::QueryDataRequest* proto,
                   pluginv2::QueryDataResponse* reply) override {
    CallScope call(calls_, *context, metrics::kEndpointQueryData);
    // The scope is declared outside the guarded body, so it sees the status made from an exception
    // as well as one the body returned.
    return call.Failed(Guarded("QueryData", [&]() -> Status {
      auto request = adapters::FromProto(*proto);
      // Ties the handler's work to this call, so that CancelAll and the host's own cancellation
      // can reach it.
      request.context = call.context();
      call.About(request.pluginContext);
      auto bound = Bind<QueryDataHandler>(instances_, request.pluginContext, *context);
      if (!bound) {
        return ErrorStatus(bound.error());
      }
      if (bound->handler == nullptr) {
        return {StatusCode::UNIMPLEMENTED, "QueryData is not implemented"};
      }
      auto response = bound->handler->QueryData(request);
      if (!response) {
        return ErrorStatus(response.error());
      }
      // Query errors travel inside the reply and the call itself stays OK; this only notes the
      // first of them for the log.
      if (auto error = FirstQueryError(*response)) call.Failed(std::move(*error));
      *reply = adapters::ToProto(*response);
      return Status::OK;
    }));
  }

 private:
  InstanceManager& instances_;
  CallWatch& calls_;
};

class DiagnosticsService final : public pluginv2::Diagnostics::Service {
 public:
  DiagnosticsService(InstanceManager& instances, CallWatch& calls) : instances_(instances), calls_(calls) {}

  Status CheckHealth(ServerContext* context, const pluginv2::CheckHealthRequest* proto,
                     pluginv2::CheckHealthResponse* reply) override {
    CallScope call(calls_, *context, metrics::kEndpointCheckHealth);
    return call.Failed(Guarded("CheckHealth", [&]() -> Status {
      auto request = adapters::FromProto(*proto);
      request.context = call.context();
      call.About(request.pluginContext);
      auto bound = Bind<CheckHealthHandler>(instances_, request.pluginContext, *context);
      // A settings page shows a result far better than a failed call.
      if (!bound) {
        // The status returned below is OK, so the failure has to be noted here to show in the log.
        call.Failed(bound.error().message);
        *reply = adapters::ToProto(
            CheckHealthResult{.status = HealthStatus::Error, .message = bound.error().message});
        return Status::OK;
      }
      if (bound->handler == nullptr) {
        return {StatusCode::UNIMPLEMENTED, "CheckHealth is not implemented"};
      }
      auto result = bound->handler->CheckHealth(request);
      if (!result) {
        return ErrorStatus(result.error());
      }
      // An unhealthy result is still a successful call: the host gets the result, the log gets its
      // message as an error.
      if (result->status != HealthStatus::Ok) call.Failed(result->message);
      *reply = adapters::ToProto(*result);
      return Status::OK;
    }));
  }

  // Needs no instance, as the metrics belong to the whole process. It opens no CallScope either,
  // so it writes no "call finished" line, and WaitForCalls does not count it.
  Status CollectMetrics(ServerContext* /*context*/, const pluginv2::CollectMetricsRequest* /*request*/,
                        pluginv2::CollectMetricsResponse* reply) override {
    return Guarded("CollectMetrics", [&]() -> Status {
      auto text = metrics::CollectAll();
      if (!text) {
        return ErrorStatus(text.error());
      }
      reply->mutable_metrics()->set_prometheus(std::move(*text));
      return Status::OK;
    });
  }

 private:
  InstanceManager& instances_;
  CallWatch& calls_;
};

class ResourceService final : public pluginv2::Resource::Service {
 public:
  ResourceService(InstanceManager& instances, CallWatch& calls) : instances_(instances), calls_(calls) {}

  Status CallResource(ServerContext* context, const pluginv2::CallResourceRequest* proto,
                      grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    CallScope call(calls_, *context, metrics::kEndpointCallResource);
    return call.Failed(Guarded("CallResource", [&]() -> Status {
      auto request = adapters::FromProto(*proto);
      request.context = call.context();
      call.About(request.pluginContext);
      auto bound = Bind<CallResourceHandler>(instances_, request.pluginContext, *context);
      if (!bound) {
        return ErrorStatus(bound.error());
      }
      if (bound->handler == nullptr) {
        return {StatusCode::UNIMPLEMENTED, "CallResource is not implemented"};
      }
      // Set by the sender through its reference capture, so it tells after the handler returns
      // whether a message went out.
      bool sent = false;
      const CallResourceResponseSender sender = [&](const CallResourceResponse& response) -> Result<> {
        // Write returns false once the stream is broken; the handler gets that as an error and can
        // stop producing.
        if (!writer->Write(adapters::ToProto(response))) {
          return Fail("resource call closed by the host");
        }
        // A 404 reaches the host as the handler sent it and is logged as "error: status 404"; a
        // later response below 400 does not clear that.
        if (response.status >= 400) call.Failed("status " + std::to_string(response.status));
        sent = true;
        return {};
      };
      if (auto done = bound->handler->CallResource(request, sender); !done) {
        return ErrorStatus(done.error());
      }
      // The host fails a stream that ends without a message; say why here instead.
      if (!sent) {
        return {StatusCode::UNKNOWN, "resource handler sent no response"};
      }
      return Status::OK;
    }));
  }

 private:
  InstanceManager& instances_;
  CallWatch& calls_;
};

class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::function<void()> onShutdown) : onShutdown_(std::move(onShutdown)) {}

  // Only asks for the stop: grpc::Server::Shutdown waits for running calls, this one too.
  Status Shutdown(ServerContext* /*context*/, const plugin::Empty* /*request*/,
                  plugin::Empty* /*reply*/) override {
    // Calling an empty std::function throws, so a missing callback is skipped and the host still
    // gets OK.
    if (onShutdown_) {
      onShutdown_();
    }
    return Status::OK;
  }

 private:
  std::function<void()> onShutdown_;
};

// Streams the relay's captured output to the host until the call is cancelled, shutdown starts,
// the relay stops or a write fails. The relay may be null; the stream then stays open without
// sending. Neither pointer nor flag is owned, so both must outlive the service.
class StdioService final : public plugin::GRPCStdio::Service {
 public:
  StdioService(OutputRelay* relay, const std::atomic<bool>& stopping) : relay_(relay), stopping_(stopping) {}

  Status StreamStdio(ServerContext* context, const google::protobuf::Empty* /*request*/,
                     grpc::ServerWriter<plugin::StdioData>* writer) override {
    while (!context->IsCancelled() && !stopping_) {
      if (relay_ == nullptr) {
        std::this_thread::sleep_for(kNoRelayPollInterval);
        continue;
      }
      auto chunk = relay_->Next(kStdioPollInterval);
      if (!chunk) {
        // No chunk does not mean the end of the output: unless the relay has stopped, the loop
        // goes round to check for cancellation and shutdown again.
        if (relay_->Stopped()) {
          break;
        }
        continue;
      }
      plugin::StdioData data;
      // The relay's output is sent under the standard output channel, whatever it holds.
      data.set_channel(plugin::StdioData::STDOUT);
      data.set_data(std::move(*chunk));
      if (!writer->Write(data)) {
        break;
      }
    }
    return Status::OK;
  }

 private:
  OutputRelay* relay_;
  const std::atomic<bool>& stopping_;
};

// The host opens the broker stream at connect time; this plugin brokers nothing.
class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  Status StartStream(ServerContext* /*context*/,
                     grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override {
    plugin::ConnInfo ignored;
    // Messages are read and dropped; Read returns false when the host closes its side or the call
    // ends, and only then does the stream finish.
    while (stream->Read(&ignored)) {
    }
    return Status::OK;
  }
};

}  // namespace

// Member order matters here: the services keep references to `instances`, `calls` and `stopping`,
// so those are declared, and thus built, before them and destroyed after them. The constructor
// reads `this->options` because the plain name means the parameter, which has been moved from by
// then.
struct PluginServices::Services {
  Services(InstanceFactory factory, ServiceOptions options)
      : options(std::move(options)),
        instances(std::move(factory)),
        data(instances, calls),
        diagnostics(instances, calls),
        resource(instances, calls),
        controller(this->options.onShutdown),
        stdio(this->options.relay, stopping) {}

  ServiceOptions options;
  std::atomic<bool> stopping = false;
  CallWatch calls;
  InstanceManager instances;
  DataService data;
  DiagnosticsService diagnostics;
  ResourceService resource;
  ControllerService controller;
  StdioService stdio;
  BrokerService broker;
};

PluginServices::PluginServices(InstanceFactory factory, ServiceOptions options)
    : services_(std::make_unique<Services>(std::move(factory), std::move(options))) {}

// Defined here, where Services is a complete type, as destroying the unique_ptr needs.
PluginServices::~PluginServices() = default;

std::unique_ptr<grpc::Server> PluginServices::Start(const std::string& address, int* selectedPort) {
  // A process-wide switch that has to be set before the server is built; without it
  // GetHealthCheckService below gives null.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  // Without this a second process could bind the same port beside us.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), selectedPort);
  builder.RegisterService(&services_->data);
  builder.RegisterService(&services_->diagnostics);
  builder.RegisterService(&services_->resource);
  // Shutdown, output and broker streams belong to a process the host manages, so a standalone
  // server leaves them out.
  if (services_->options.goPluginServices) {
    builder.RegisterService(&services_->controller);
    builder.RegisterService(&services_->stdio);
    builder.RegisterService(&services_->broker);
  }
  auto server = builder.BuildAndStart();
  // `selectedPort` must not be null. A port of 0 means that the address was not bound, which
  // callers see as a null server, so ports::Choose can go on to its next candidate.
  if (!server || *selectedPort == 0) {
    return nullptr;
  }
  if (auto* health = server->GetHealthCheckService()) {
    health->SetServingStatus("plugin", true);
  }
  return server;
}

// The flag is set before the wake-up, so a stream that wakes finds it set and ends; the other way
// round it could go back to waiting for up to kStdioPollInterval. Calls that begin a CallScope are
// cancelled last, and this does not wait for them.
void PluginServices::BeginShutdown() {
  services_->stopping = true;
  if (services_->options.relay != nullptr) services_->options.relay->Wake();
  services_->calls.CancelAll();
}

// False means calls were still running at the limit. The managed server then leaves the process at
// once, while the standalone one goes on to the server's own Shutdown. The stdio and broker
// streams are not counted, as they open no CallScope.
bool PluginServices::WaitForCalls(std::chrono::steady_clock::duration limit) {
  return services_->calls.WaitUntilIdle(limit);
}

std::size_t PluginServices::RunningCalls() const { return services_->calls.Running(); }

}  // namespace backend
