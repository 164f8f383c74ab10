#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>

#include "backend/adapters.h"
#include "backend/instance_manager.h"
#include "fuzz/fuzz_support.h"
#include "pkg/plugin/datasource.h"

// Shared by the three host-request targets (random bytes parsed as one request message of
// the host, converted, and handled by a plugin instance).
namespace fuzz {

// Our log and protobuf's: protobuf writes a line to stderr for every message it refuses for
// ill-formed UTF-8, a fifth of the inputs, and the writes cost more than the parse.
inline void SilenceHostLogs() {
  SilenceLog();
  google::protobuf::SetLogHandler(nullptr);
}

// Converting a request from the wire and back is stable: a second round trip changes nothing.
template <class Proto>
void RequireStableConversion(const Proto& received) {
  const Proto once = backend::adapters::ToProto(backend::adapters::FromProto(received));
  const Proto twice = backend::adapters::ToProto(backend::adapters::FromProto(once));
  Require(google::protobuf::util::MessageDifferencer::Equals(once, twice), "request conversion is stable");
}

// The instance the host runtime would pick for the call, made from the call's own settings
// with the API key removed, so that no input reaches the network.
inline backend::Result<std::shared_ptr<backend::Instance>> KeylessInstance(
    const backend::PluginContext& context) {
  backend::InstanceManager manager([](const backend::DataSourceInstanceSettings& settings) {
    auto keyless = settings;
    keyless.decryptedSecureJsonData.erase("apiKey");
    return plugin::NewDatasource(keyless);
  });
  auto instance = manager.Get(context);
  if (!instance) {
    Require(!context.dataSourceInstanceSettings.has_value(), "only a call without settings gets no instance");
    Require(instance.error().message == backend::kMissingSettingsMessage, "the missing-settings message");
  }
  return instance;
}

template <class Handler>
Handler& As(const std::shared_ptr<backend::Instance>& instance) {
  auto* handler = dynamic_cast<Handler*>(instance.get());
  Require(handler != nullptr, "the instance serves the role");
  return *handler;
}

}  // namespace fuzz
