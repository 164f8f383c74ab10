#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/environment.h"
#include "backend/result.h"
#include "pkg/store/store.h"

// Where the store lives: the folder the plugin's settings name, made and checked so that only
// the process's own user can read or change what it holds.
namespace store {

// `cache_dir` turned off.
inline constexpr std::string_view kOff = "off";

// The store's settings as plain values: `cache_dir` and `cache_max_bytes` of the plugin's
// section of grafana.ini.
struct Settings {
  std::string cacheDir;  // empty: DefaultFolder(); "off": no store
  std::uint64_t cacheMaxBytes = kDefaultMaxBytes;
};

// The settings as Grafana hands the plugin's section to its process: GF_PLUGIN_CACHE_DIR and
// GF_PLUGIN_CACHE_MAX_BYTES. Fails on a size that is not a positive whole number.
backend::Result<Settings> SettingsFrom(const backend::environment::Reader& read);

// "/tmp/<plugin ID>-<uid>": the same for every process of the user, whatever the environment.
std::filesystem::path DefaultFolder();

// The folder the settings name, made 0700 when missing (only its last part: the rest must
// exist) and made 0700 when it is not. Refused when it is relative, a symbolic link, not a
// folder, or not owned by the process's user. None when the settings turn the store off.
backend::Result<std::optional<std::filesystem::path>> PrepareFolder(const Settings& settings);

// The store the settings ask for. `store` is null when there is none: `reason` then says why,
// for one warn line, or is empty when the settings turn the store off.
struct Opening {
  std::shared_ptr<Store> store;
  std::string reason;
};
// `options.maxBytes` is taken from the settings.
Opening OpenStore(const Settings& settings, Store::Options options = {});

}  // namespace store
