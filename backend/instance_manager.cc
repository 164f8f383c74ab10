#include "backend/instance_manager.h"

#include <utility>

namespace backend {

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
    if (slot.instance && slot.updated == settings.updated) {
      return slot.instance;
    }
  }

  const std::unique_lock exclusive(slot.lock);
  // Another call may have made the current instance while this one waited.
  if (slot.instance && slot.updated == settings.updated) {
    return slot.instance;
  }
  if (slot.instance) {
    // Dropped before the factory runs, so a failing factory never leaves a disposed
    // instance behind to be disposed again.
    auto stale = std::exchange(slot.instance, nullptr);
    stale->Dispose();
  }
  auto made = factory_(settings);
  if (!made) {
    return std::unexpected(made.error());
  }
  if (!*made) {
    return Fail("instance factory returned no instance");
  }
  slot.instance = *made;
  slot.updated = settings.updated;
  return slot.instance;
}

}  // namespace backend
