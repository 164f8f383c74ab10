#include "backend/services.h"

#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>

#include <exception>
#include <thread>
#include <utility>

#include "backend/adapters.h"
#include "backend/log.h"
#include "backend/metrics.h"
#include "backend/proto/goplugin.grpc.pb.h"
#include "backend/proto/pluginv2.grpc.pb.h"

namespace backend {
namespace {

using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

constexpr auto kStdioPollInterval = std::chrono::milliseconds(100);

// Handlers are other people's code: nothing they throw may reach gRPC, which would end
// the process.
template <class Body>
Status Guarded(const char* call, Body&& body) {
  try {
    return body();
  } catch (const std::exception& exception) {
    return {StatusCode::UNKNOWN, std::string(call) + " failed: " + exception.what()};
  } catch (...) {
    return {StatusCode::UNKNOWN, std::string(call) + " failed: unknown exception"};
  }
}

std::string TenantId(const ServerContext& context) {
  const auto& metadata = context.client_metadata();
  const auto found = metadata.find("tenantid");
  if (found == metadata.end()) {
    return {};
  }
  return {found->second.data(), found->second.size()};
}

Status ErrorStatus(const Error& error) { return {StatusCode::UNKNOWN, error.message}; }

// The instance for a call and its handler for one role.
template <class Role>
struct Bound {
  std::shared_ptr<Instance> instance;  // keeps the handler alive for the call
  Role* handler = nullptr;
};

template <class Role>
Result<Bound<Role>> Bind(InstanceManager& instances, const PluginContext& pluginContext,
                         const ServerContext& context) {
  auto instance = instances.Get(pluginContext, TenantId(context));
  if (!instance) {
    return std::unexpected(instance.error());
  }
  auto* handler = dynamic_cast<Role*>(instance->get());
  return Bound<Role>{std::move(*instance), handler};
}

class DataService final : public pluginv2::Data::Service {
 public:
  explicit DataService(InstanceManager& instances) : instances_(instances) {}

  Status QueryData(ServerContext* context, const pluginv2::QueryDataRequest* proto,
                   pluginv2::QueryDataResponse* reply) override {
    return Guarded("QueryData", [&]() -> Status {
      const auto request = adapters::FromProto(*proto);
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
      *reply = adapters::ToProto(*response);
      return Status::OK;
    });
  }

 private:
  InstanceManager& instances_;
};

class DiagnosticsService final : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsService(InstanceManager& instances) : instances_(instances) {}

  Status CheckHealth(ServerContext* context, const pluginv2::CheckHealthRequest* proto,
                     pluginv2::CheckHealthResponse* reply) override {
    return Guarded("CheckHealth", [&]() -> Status {
      const auto request = adapters::FromProto(*proto);
      auto bound = Bind<CheckHealthHandler>(instances_, request.pluginContext, *context);
      // A settings page shows a result far better than a failed call.
      if (!bound) {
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
      *reply = adapters::ToProto(*result);
      return Status::OK;
    });
  }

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
};

class ResourceService final : public pluginv2::Resource::Service {
 public:
  explicit ResourceService(InstanceManager& instances) : instances_(instances) {}

  Status CallResource(ServerContext* context, const pluginv2::CallResourceRequest* proto,
                      grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    return Guarded("CallResource", [&]() -> Status {
      const auto request = adapters::FromProto(*proto);
      auto bound = Bind<CallResourceHandler>(instances_, request.pluginContext, *context);
      if (!bound) {
        return ErrorStatus(bound.error());
      }
      if (bound->handler == nullptr) {
        return {StatusCode::UNIMPLEMENTED, "CallResource is not implemented"};
      }
      bool sent = false;
      const CallResourceResponseSender sender = [&](const CallResourceResponse& response) -> Result<> {
        if (!writer->Write(adapters::ToProto(response))) {
          return Fail("resource call closed by the host");
        }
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
    });
  }

 private:
  InstanceManager& instances_;
};

class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::function<void()> onShutdown) : onShutdown_(std::move(onShutdown)) {}

  // Only asks for the stop: grpc::Server::Shutdown waits for running calls, this one too.
  Status Shutdown(ServerContext* /*context*/, const plugin::Empty* /*request*/,
                  plugin::Empty* /*reply*/) override {
    if (onShutdown_) {
      onShutdown_();
    }
    return Status::OK;
  }

 private:
  std::function<void()> onShutdown_;
};

class StdioService final : public plugin::GRPCStdio::Service {
 public:
  StdioService(OutputRelay* relay, const std::atomic<bool>& stopping) : relay_(relay), stopping_(stopping) {}

  Status StreamStdio(ServerContext* context, const google::protobuf::Empty* /*request*/,
                     grpc::ServerWriter<plugin::StdioData>* writer) override {
    while (!context->IsCancelled() && !stopping_) {
      if (relay_ == nullptr) {
        std::this_thread::sleep_for(kStdioPollInterval);
        continue;
      }
      auto chunk = relay_->Next(kStdioPollInterval);
      if (!chunk) {
        if (relay_->Stopped()) {
          break;
        }
        continue;
      }
      plugin::StdioData data;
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
    while (stream->Read(&ignored)) {
    }
    return Status::OK;
  }
};

}  // namespace

struct PluginServices::Services {
  Services(InstanceFactory factory, ServiceOptions options)
      : options(std::move(options)),
        instances(std::move(factory)),
        data(instances),
        diagnostics(instances),
        resource(instances),
        controller(this->options.onShutdown),
        stdio(this->options.relay, stopping) {}

  ServiceOptions options;
  std::atomic<bool> stopping = false;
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

PluginServices::~PluginServices() = default;

std::unique_ptr<grpc::Server> PluginServices::Start(const std::string& address, int* selectedPort) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  // Without this a second process could bind the same port beside us.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), selectedPort);
  builder.RegisterService(&services_->data);
  builder.RegisterService(&services_->diagnostics);
  builder.RegisterService(&services_->resource);
  if (services_->options.goPluginServices) {
    builder.RegisterService(&services_->controller);
    builder.RegisterService(&services_->stdio);
    builder.RegisterService(&services_->broker);
  }
  auto server = builder.BuildAndStart();
  if (!server || *selectedPort == 0) {
    return nullptr;
  }
  if (auto* health = server->GetHealthCheckService()) {
    health->SetServingStatus("plugin", true);
  }
  return server;
}

void PluginServices::BeginShutdown() { services_->stopping = true; }

}  // namespace backend
