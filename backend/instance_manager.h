#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/handlers.h"
#include "backend/result.h"
#include "backend/types.h"

namespace backend {

inline constexpr std::string_view kMissingSettingsMessage = "data source instance settings cannot be nil";

// Keeps one instance per data source (per tenant, when the host names one). An instance
// is made on the first call for its key and made again, after the stale one is disposed,
// when a call carries a different last-updated time. Instances are never removed
// otherwise, and nothing is disposed when the manager goes away.
class InstanceManager {
 public:
  explicit InstanceManager(InstanceFactory factory);

  // The current instance for the call's data source; tenantId is empty without a tenant.
  Result<std::shared_ptr<Instance>> Get(const PluginContext& context, std::string_view tenantId = {});

  static std::string Key(const DataSourceInstanceSettings& settings, std::string_view tenantId);

 private:
  // Lookups of one key share its lock; making or replacing its instance holds it alone.
  struct Slot {
    std::shared_mutex lock;
    std::shared_ptr<Instance> instance;
    Milliseconds updated{};
  };

  Slot& SlotFor(const std::string& key);

  InstanceFactory factory_;
  std::mutex slotsLock_;
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots_;
};

}  // namespace backend
