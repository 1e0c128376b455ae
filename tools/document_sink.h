#ifndef TOOLS_DOCUMENT_SINK_H_
#define TOOLS_DOCUMENT_SINK_H_

// Where a collected document goes. The agent deletes the files it handed
// out, so the document is the only copy: the sink never destroys what it
// writes to (no device, FIFO or link is replaced by a plain file), finds out
// before anything is collected whether the document can go where asked, and
// when storing fails after all, SaveRescueFile() keeps the document in a
// rescue file.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/status.h"
#include "platform/base/unique_fd.h"

namespace ctl {

struct SinkOptions {
  // "" or "-": standard output. Otherwise a path.
  std::string path;
  // Write into what `path` names when that is a FIFO or a character device,
  // or replace the file a symbolic link points to (the link stays). Without
  // it such paths are refused.
  bool write_through = false;
  // The descriptor of standard output.
  int stdout_fd = STDOUT_FILENO;
};

class DocumentSink {
 public:
  enum class Kind {
    kStandardOutput,  // written through to the descriptor
    kFile,            // a regular file, new or replaced whole (temporary file + rename)
    kWriteThrough,    // a FIFO or character device, opened before anything is collected
  };

  // Checks, before anything is collected, that the document can be stored:
  // standard output is open for writing; a path is a regular file that may
  // be written (or does not exist yet) in a folder where a file can be
  // made, or, with write_through, a FIFO that a process reads, a character
  // device, or a link to one of these or to a regular file. Directories,
  // sockets and block devices are always refused. Nothing is left behind.
  // The error says why, e.g. "/dev/null is a device (--write-through writes
  // into it)".
  static base::Result<std::unique_ptr<DocumentSink>> Open(const SinkOptions& options);

  ~DocumentSink();
  DocumentSink(const DocumentSink&) = delete;
  DocumentSink& operator=(const DocumentSink&) = delete;

  Kind kind() const { return kind_; }
  // "standard output" or the path as given.
  const std::string& name() const { return name_; }

  // Writes the next piece of the document to the target (for kFile a
  // temporary file beside it, made at the first piece). After a failure
  // pieces are ignored: Finish() reports it.
  void Append(std::string_view piece);

  // Ends the document. kFile: the temporary file is flushed to disk, given
  // the mode and owner of the file it replaces (a new file: 0666 less the
  // umask) and renamed over the path. Standard output and write-through
  // targets: everything is written, and a regular file behind the
  // descriptor is flushed to disk. OK only when the whole document is
  // stored; otherwise the first failure, and nothing is half-replaced.
  base::Status Finish();

 private:
  DocumentSink(Kind kind, std::string name, const SinkOptions& options);

  void Fail(base::Status status);
  base::Status WriteToTarget(std::string_view bytes);

  const Kind kind_;
  const std::string name_;
  const int stdout_fd_;
  std::string file_path_;  // kFile: the file to replace (a link already resolved)
  base::UniqueFd fd_;      // kWriteThrough: opened by Open(); kFile: the temporary file
  std::string temp_path_;  // kFile: the temporary file, "" until made or once renamed
  base::Status failure_;   // the target's first failure
};

// Saves the whole document (`pieces`, in order) in a new file of the first
// of `dirs` (each ends in "/") where that can be done, and gives its path.
// The file is written under a name ending in ".partial", flushed to disk
// and only then given its name, telemetry-document-<local time>-<random>.json
// (mode 0600, made exclusively, never through a link): a file of that name
// always holds a whole document. A folder that is missing, cannot be written
// by this process or fails on the way is left without a trace, and the next
// is tried; the error names each failure. When `stop` becomes true it gives
// up early, leaving nothing behind.
base::Result<std::string> SaveRescueFile(std::span<const std::string> dirs,
                                         std::span<const std::string_view> pieces,
                                         const std::atomic<bool>& stop);

}  // namespace ctl

#endif  // TOOLS_DOCUMENT_SINK_H_
