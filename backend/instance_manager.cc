#include "backend/instance_manager.h"

#include <atomic>
#include <utility>

#include "backend/metrics.h"

namespace backend {

// One instance and whether a newer one replaced it: the last lease on a replaced instance
// disposes it.
struct InstanceManager::Held {
  explicit Held(std::shared_ptr<Instance> made) : instance(std::move(made)) {
    metrics::ActiveInstances().Increment();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (replaced.load(std::memory_order_acquire)) instance->Dispose();
    metrics::ActiveInstances().Decrement();
  }

  std::shared_ptr<Instance> instance;
  std::atomic<bool> replaced = false;
};

std::shared_ptr<Instance> InstanceManager::Lease(const std::shared_ptr<Held>& held) {
  return {held, held->instance.get()};
}

InstanceManager::InstanceManager(InstanceFactory factory) : factory_(std::move(factory)) {}

std::string InstanceManager::Key(const DataSourceInstanceSettings& settings, std::string_view tenantId) {
  std::string key = std::to_string(settings.id);
  if (tenantId.empty()) {
    return key;
  }
  return std::string(tenantId) + "#" + key;
}

InstanceManager::Slot& InstanceManager::SlotFor(const std::string& key) {
  const std::scoped_lock lock(slotsLock_);
  auto& slot = slots_[key];
  if (!slot) {
    slot = std::make_unique<Slot>();
  }
  return *slot;
}

Result<std::shared_ptr<Instance>> InstanceManager::Get(const PluginContext& context,
                                                       std::string_view tenantId) {
  if (!context.dataSourceInstanceSettings) {
    return Fail(std::string(kMissingSettingsMessage));
  }
  const auto& settings = *context.dataSourceInstanceSettings;
  Slot& slot = SlotFor(Key(settings, tenantId));

  {
    const std::shared_lock shared(slot.lock);
    if (slot.held && slot.updated == settings.updated) {
      return Lease(slot.held);
    }
  }

  const std::unique_lock exclusive(slot.lock);
  // Another call may have made the current instance while this one waited.
  if (slot.held && slot.updated == settings.updated) {
    return Lease(slot.held);
  }
  if (slot.held) {
    // Dropped before the factory runs, so a failing factory never leaves a replaced instance
    // behind to be disposed again; with no call on it, it is disposed here and now.
    auto stale = std::exchange(slot.held, nullptr);
    stale->replaced.store(true, std::memory_order_release);
    stale.reset();
  }
  auto made = factory_(settings);
  if (!made) {
    return std::unexpected(made.error());
  }
  if (!*made) {
    return Fail("instance factory returned no instance");
  }
  slot.held = std::make_shared<Held>(std::move(*made));
  slot.updated = settings.updated;
  return Lease(slot.held);
}

}  // namespace backend
