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
// is made on the first call for its key and made again when a call carries a different
// last-updated time. Instances are never removed otherwise, and nothing is disposed when the
// manager goes away.
//
// A replaced instance finishes its calls: what Get returns is a lease, and a call keeps the
// instance it started with (and so that instance's client) for as long as it holds the lease;
// calls arriving after the replacement get the new instance. The replaced instance is
// disposed when its last lease goes, on the thread that drops it, or at once when none is out.
class InstanceManager {
 public:
  explicit InstanceManager(InstanceFactory factory);

  // A lease on the current instance for the call's data source; tenantId is empty without a
  // tenant.
  Result<std::shared_ptr<Instance>> Get(const PluginContext& context, std::string_view tenantId = {});

  static std::string Key(const DataSourceInstanceSettings& settings, std::string_view tenantId);

 private:
  // Lookups of one key share its lock; making or replacing its instance holds it alone.
  struct Held;
  struct Slot {
    std::shared_mutex lock;
    std::shared_ptr<Held> held;
    Milliseconds updated{};
  };

  static std::shared_ptr<Instance> Lease(const std::shared_ptr<Held>& held);

  Slot& SlotFor(const std::string& key);

  InstanceFactory factory_;
  std::mutex slotsLock_;
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots_;
};

}  // namespace backend
