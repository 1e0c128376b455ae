// telemetry-agent-ctl: see tools/ctl.h.

#include <iostream>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "tools/ctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ctl::Run(args, env::RealEnv(), std::cout, std::cerr);
}
