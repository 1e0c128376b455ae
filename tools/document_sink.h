#ifndef TOOLS_DOCUMENT_SINK_H_
#define TOOLS_DOCUMENT_SINK_H_

// Where a collected document goes. The agent deletes the files it handed
// out, so the document is the only copy: the sink never destroys what it
// writes to (no device, FIFO or link is replaced by a plain file), finds out
// before anything is collected whether the document can go where asked, and
// when storing fails after all it saves the document in a rescue file.
//
// Pieces are taken as they arrive (Append), so a reader that hands the
// document over in parts can feed the sink directly.

#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/base/unique_fd.h"

namespace ctl {

// The folder of rescue files: it survives a reboot, unlike /tmp.
inline constexpr char kDefaultRescueDir[] = "/var/tmp/";

struct SinkOptions {
  // "" or "-": standard output. Otherwise a path.
  std::string path;
  // Write into what `path` names when that is a FIFO or a character device,
  // or replace the file a symbolic link points to (the link stays). Without
  // it such paths are refused.
  bool write_through = false;
  // The descriptor of standard output.
  int stdout_fd = STDOUT_FILENO;
  // Where Rescue() puts its file; ends in "/".
  std::string rescue_dir = kDefaultRescueDir;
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

  // Takes the next piece of the document and writes it to the target (for
  // kFile a temporary file beside it, made at the first piece). After a
  // failure pieces are only kept, for Rescue().
  void Append(std::string piece);
  // The same for bytes the sink does not copy (a received document is not
  // duplicated). REQUIRES: they stay alive and unchanged until the sink is
  // done with (Finish, and Rescue when it failed).
  void AppendBorrowed(std::string_view piece);

  // Ends the document. kFile: the temporary file is flushed to disk, given
  // the mode and owner of the file it replaces (a new file: 0666 less the
  // umask) and renamed over the path. Standard output and write-through
  // targets: everything is written, and a regular file behind the
  // descriptor is flushed to disk. OK only when the whole document is
  // stored; otherwise the first failure, and nothing is half-replaced.
  base::Status Finish();

  // Saves the whole document in a new file of the rescue folder (unique
  // name, mode 0600, created exclusively, flushed to disk) and gives its
  // path. For when Finish() failed.
  base::Result<std::string> Rescue();

 private:
  DocumentSink(Kind kind, std::string name, const SinkOptions& options);

  void Fail(base::Status status);
  base::Status WriteToTarget(std::string_view bytes);

  const Kind kind_;
  const std::string name_;
  const int stdout_fd_;
  const std::string rescue_dir_;
  std::string file_path_;  // kFile: the file to replace (a link already resolved)
  base::UniqueFd fd_;      // kWriteThrough: opened by Open(); kFile: the temporary file
  std::string temp_path_;  // kFile: the temporary file, "" until made or once renamed
  // Every piece appended, in order, for Rescue(); the owned ones live in
  // owned_ (a deque: its elements never move).
  std::vector<std::string_view> pieces_;
  std::deque<std::string> owned_;
  base::Status failure_;  // the target's first failure
};

}  // namespace ctl

#endif  // TOOLS_DOCUMENT_SINK_H_
