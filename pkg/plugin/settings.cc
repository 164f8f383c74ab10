/*
 * Turns environment variables into one Settings value and opens the disk store that those settings
 * describe. ReadSettings starts from the defaults in Settings and lets each read overwrite its own
 * field, so a variable that is unset or refused leaves the default standing. Counts may come from
 * either of two variables, origins from one, and the store's fields from the store package's own
 * reader. The resulting store part is what OpenProcessStore takes.
 */
#include "pkg/plugin/settings.h"

#include <array>
#include <optional>
#include <string_view>

#include "backend/log.h"

namespace plugin {
namespace {

// The variables of one setting, the development override first.
struct Names {
  std::string_view override;
  std::string_view section;  // GF_PLUGIN_<key of the grafana.ini section>; empty: none
};

// The setting's variable to read: the override where it is set, else the section's key.
std::string NameOf(const backend::environment::Reader& variable, Names names) {
  std::string name(names.override);
  // Presence alone decides, not whether the value parses: an override that is set but unusable
  // hides a good section key, and the field then keeps its default.
  if (variable(name) || names.section.empty()) return name;
  return std::string(names.section);
}

void Ignored(const backend::Error& error, const std::string& name) {
  backend::log::Default().Error("Ignoring a setting that cannot be used",
                                {{"variable", name}, {"error", error.message}});
}

template <class T, class Parse>
void Read(const backend::environment::Reader& variable, Names names, const Parse& parse, T& into) {
  const std::string name = NameOf(variable, names);
  auto value = parse(variable, name);
  // The result has two layers: an outer error is logged, while an empty inner value leaves `into`
  // alone without a log line.
  if (!value) return Ignored(value.error(), name);
  if (*value) into = **value;
}

void ReadOrigin(const backend::environment::Reader& variable, std::string_view name, std::string& into) {
  const auto value = variable(std::string(name));
  if (!value) return;
  if (auto origin = bungieApi::ParseHttpsOrigin(*value)) {
    into = *std::move(origin);
    return;
  }
  backend::log::Default().Error("Ignoring an origin that is not an https:// origin",
                                {{"variable", std::string(name)}, {"value", *value}});
}

}  // namespace

Settings ReadSettings(const backend::environment::Reader& variable) {
  using backend::environment::PositiveCount;
  Settings settings;
  ReadOrigin(variable, "QELMIRA_API_ORIGIN", settings.apiOrigin);
  ReadOrigin(variable, "QELMIRA_SEARCH_ORIGIN", settings.searchOrigin);
  Read(variable, {"QELMIRA_API_RATE", "GF_PLUGIN_API_RATE"}, PositiveCount, settings.apiRate);
  Read(variable, {"QELMIRA_MAX_REPLY_BYTES", "GF_PLUGIN_MAX_REPLY_BYTES"}, PositiveCount,
       settings.maxReplyBytes);
  Read(variable, {"QELMIRA_ROW_LIMIT", "GF_PLUGIN_ROW_LIMIT"}, PositiveCount, settings.rowLimit);
  Read(variable, {"QELMIRA_PAGES_IN_FLIGHT", "GF_PLUGIN_PAGES_IN_FLIGHT"}, PositiveCount,
       settings.pagesInFlight);
  Read(variable, {"QELMIRA_HISTORY_CACHE_BYTES", "GF_PLUGIN_HISTORY_CACHE_BYTES"}, PositiveCount,
       settings.historyCacheBytes);
  if (auto caFile = variable("GF_PLUGIN_CA_FILE")) settings.caFile = *caFile;
  if (auto disk = store::SettingsFrom(variable)) {
    settings.store = *std::move(disk);
  } else {
    // The second attempt hides this one variable, so the store's reader sees it as unset. Should
    // that attempt fail too, value_or supplies default store settings.
    static constexpr std::string_view kMaxBytes = "GF_PLUGIN_CACHE_MAX_BYTES";
    Ignored(disk.error(), std::string(kMaxBytes));
    // The folder still counts: only the bound falls back to its default.
    settings.store = store::SettingsFrom([&variable](const std::string& name) -> std::optional<std::string> {
                       if (name == kMaxBytes) return std::nullopt;
                       return variable(name);
                     }).value_or(store::Settings{});
  }
  return settings;
}

std::shared_ptr<store::Store> OpenProcessStore(const store::Settings& settings) {
  store::Opening opening =
      store::OpenStore(settings, {.onTrouble = [](const std::string& reason) {
                         backend::log::Default().Warn("The store on disk refuses writes: serving from memory",
                                                      {{"error", reason}});
                       }});
  // A null store with an empty reason is returned without a log line. Null is an ordinary result
  // either way, and callers have to cope with it.
  if (!opening.store && !opening.reason.empty()) {
    backend::log::Default().Warn("No store on disk: serving from memory", {{"error", opening.reason}});
  }
  return std::move(opening.store);
}

}  // namespace plugin
