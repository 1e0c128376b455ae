#include "telemetry/dolv/discover/server_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base/str_util.h"
#include "platform/base/unique_fd.h"
#include "telemetry/common/context.h"
#include "telemetry/dolv/discover/line_scanner.h"

namespace dolv {
namespace {

// Reads an open file. The file is streamed rather than read whole (as
// Env::ReadFile would) so that a huge or endless file costs no more memory
// than one line.
class FileSource : public ByteSource {
 public:
  FileSource(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Status::FromErrno("read", path_, errno);
    }
  }

 private:
  base::UniqueFd fd_;
  const std::string path_;
};

base::Result<FileSource> OpenConfig(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Status::FromErrno("open", path, errno);
  return FileSource(std::move(fd), path);
}

bool Contains(std::string_view line, std::string_view key) {
  return line.find(key) != std::string_view::npos;
}

// The text between the first and the second "=", or from the first "=" to
// the end: the second piece of the line cut at every "=". Absent without "=".
bool SecondPiece(std::string_view line, std::string* out) {
  size_t first = line.find('=');
  if (first == std::string_view::npos) return false;
  std::string_view rest = line.substr(first + 1);
  *out = std::string(rest.substr(0, rest.find('=')));
  return true;
}

// All text after the first "=". Absent without "=".
bool AfterFirstEquals(std::string_view line, std::string* out) {
  size_t first = line.find('=');
  if (first == std::string_view::npos) return false;
  *out = std::string(line.substr(first + 1));
  return true;
}

}  // namespace

base::Result<ServerCxt> ParseServerCxt(ByteSource& source) {
  std::string name, context, tree;
  base::Status read = ForEachLine(source, [&](std::string_view line) {
    // Independent tests: one line may set several values.
    if (Contains(line, "mhx.server-name")) SecondPiece(line, &name);
    if (Contains(line, "mhx.server-context")) AfterFirstEquals(line, &context);
    if (Contains(line, "base.tree-name")) AfterFirstEquals(line, &tree);
    return true;
  });
  if (!read.ok()) return read;
  if (name.empty() || context.empty() || tree.empty()) {
    return base::Status::Error(std::string(kServerFdnNotFoundText));
  }
  ServerCxt cxt;
  cxt.fdn = base::StrCat(".CN=", name, ".", context, ".T=", tree, ".");
  cxt.server_name = std::move(name);
  return cxt;
}

base::Result<std::string> ParseServerName(ByteSource& source) {
  std::string name;
  bool found = false;
  base::Status read = ForEachLine(source, [&](std::string_view line) {
    found = Contains(line, "server-name") && SecondPiece(line, &name);
    return !found;
  });
  // A match ahead of a failing line has been taken before the failure.
  if (found) return name;
  if (!read.ok()) return read;
  return std::string();
}

base::Result<ServerCxt> GetServerCxt(const telemetry::Context& ctx) {
  base::Result<FileSource> file = OpenConfig(ctx.paths.mhx_conf);
  if (!file.ok()) return file.status();
  return ParseServerCxt(*file);
}

std::string GetServerName(const telemetry::Context& ctx) {
  base::Result<FileSource> file = OpenConfig(ctx.paths.mhx_conf);
  base::Result<std::string> name =
      file.ok() ? ParseServerName(*file) : base::Result<std::string>(file.status());
  if (!name.ok()) {
    ctx.Log(base::StrCat("Failed to get server name, error = ", name.status().message()));
    return std::string();
  }
  return std::move(name).value();
}

}  // namespace dolv
