// The plugin's process entry: serves the data source under the host until the host ends it.
#include <exception>
#include <string>
#include <vector>

#include "backend/log.h"
#include "backend/serve.h"
#include "pkg/plugin/datasource.h"

int main(int argc, char** argv) {
  try {
    const backend::ManageOpts opts{.args = std::vector<std::string>(argv + 1, argv + argc)};
    if (auto served = backend::Manage("tarrowin-qelmira-datasource", plugin::NewDatasource, opts); !served) {
      backend::log::Default().Error(served.error().message);
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {  // what the standard library may throw during start-up
    backend::log::Default().Error(error.what());
    return 1;
  }
}
