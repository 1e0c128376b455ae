/*
 * Builds the surroundings agent code runs in for a test: a directory tree under one root, an
 * environment, a log, metrics and a thread pool, tied together in one context. Constructing it
 * opens no log file; OpenLog directs the log to the file that LogText and LogMessages read back.
 */
#include "tests/util/test_context.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "tests/util/log_lines.h"

namespace telemetry::testing {

void MakeParentDirs(const Paths& p) {
  // Only the parents are made: the files, and run_dir itself, are left to whoever needs them.
  for (const std::string* f : {&p.telemetry_conf, &p.ipc_conf, &p.mhx_conf, &p.credential_tool,
                               &p.server_cert, &p.server_key, &p.log_file, &p.run_dir}) {
    std::filesystem::create_directories(std::filesystem::path(*f).parent_path());
  }
  std::filesystem::create_directories(p.cert_dir);
  std::filesystem::create_directories(p.data_dir);
}

std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error ends the walk quietly, so a missing directory gives an empty list.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().lexically_relative(dir).string());
  }
  // Directory order is unspecified; sorting makes lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Each initializer reads earlier members (own_dir, then root, then paths), so their declaration
// order matters. The log's clock captures this and ctx holds pointers to members, so neither may
// outlive the object.
TestContext::TestContext(const std::string& given_root, int work_threads)
    : own_dir(given_root.empty() ? std::make_unique<env::TempDir>() : nullptr),
      root(own_dir != nullptr ? own_dir->path() : given_root),
      paths(Paths::RootedAt(root)),
      log([this] { return env.Now(); }),
      metrics(env.Now()),
      pool({.max_threads = work_threads,
            .idle_life =
                std::chrono::duration_cast<std::chrono::milliseconds>(kWorkThreadIdleLife)}),
      ctx{&env, &log, paths, &metrics, &pool} {}

void TestContext::MakeDirs() const { MakeParentDirs(paths); }

void TestContext::OpenLog() {
  std::filesystem::create_directories(std::filesystem::path(paths.log_file).parent_path());
  log.SetDestination(base::UniqueFd(
      ::open(paths.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)));
}

std::string TestContext::LogText() const { return env::ReadTestFile(paths.log_file); }

std::vector<std::string> TestContext::LogMessages() const {
  return telemetry::testing::LogMessages(LogText());
}

}  // namespace telemetry::testing
