// The plugin's process entry: serves the data source under the host until the host ends it.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "backend/environment.h"
#include "backend/log.h"
#include "backend/serve.h"
#include "pkg/plugin/datasource.h"
#include "pkg/plugin/settings.h"

int main(int argc, char** argv) {
  try {
    const backend::ManageOpts opts{.args = std::vector<std::string>(argv + 1, argv + argc)};
    // The settings are read here, once, and handed down from here alone.
    plugin::Settings settings = plugin::ReadSettings(backend::environment::Process);
    // Opened here, before the host's first call, so that no query waits for the file.
    auto disk = plugin::OpenProcessStore(settings.store);
    const auto shared = plugin::Shared::Make(std::move(settings), std::move(disk));
    auto served = backend::Manage("tarrowin-qelmira-datasource", plugin::DatasourceFactory(shared), opts);
    // An orderly end puts what is queued on disk; a killed process loses its last batch whole.
    if (shared->disk) shared->disk->Close();
    if (!served) {
      backend::log::Default().Error(served.error().message);
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {  // what the standard library may throw during start-up
    backend::log::Default().Error(error.what());
    return 1;
  }
}
