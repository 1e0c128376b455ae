#include "tests/util/test_context.h"

#include <filesystem>
#include <string>

namespace telemetry::testing {

void MakeParentDirs(const Paths& p) {
  for (const std::string* f : {&p.telemetry_conf, &p.ipc_conf, &p.mhx_conf, &p.credential_tool,
                               &p.server_cert, &p.server_key, &p.log_file}) {
    std::filesystem::create_directories(std::filesystem::path(*f).parent_path());
  }
  std::filesystem::create_directories(p.cert_dir);
  std::filesystem::create_directories(p.data_dir);
}

}  // namespace telemetry::testing
