#include "tools/delivery.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/base/duration_text.h"
#include "platform/base/str_util.h"
#include "tools/document_sink.h"
#include "tools/exit_code.h"
#include "tools/rpc_client.h"

namespace ctl {

namespace {

// One delivery: the output is written on one thread and the rescue file on
// another, so that a blocked write holds up neither the other copy nor the
// deadlines; this thread alone keeps the time, ends the connection and
// reports.
class Handover {
 public:
  Handover(const Delivery& d, std::ostream& err) : d_(d), err_(err) {
    pieces_.push_back(d.document);
    const bool stream = d.sink->kind() != DocumentSink::Kind::kFile;
    if (stream && !d.document.ends_with('\n')) pieces_.push_back("\n");
  }

  int Run() {
    // A thread that cannot be started ends the process, which resets the
    // connection: the agent keeps the files.
    writer_ = std::thread([this] {
      for (std::string_view piece : pieces_) d_.sink->Append(piece);
      base::Status stored = d_.sink->Finish();
      std::lock_guard lock(mu_);
      stored_ = std::move(stored);
      changed_.notify_all();
    });
    int status;
    {
      std::unique_lock lock(mu_);
      changed_.wait_until(lock, d_.received + d_.times.rescue_after,
                          [&] { return stored_.has_value(); });
      if (!StoredOk()) StartRescue();  // the output failed or is slow
      changed_.wait_until(lock, d_.received + d_.times.reset_after, [&] {
        return StoredOk() || RescuedOk() || (stored_.has_value() && rescued_.has_value());
      });
      if (StoredOk()) {
        status = Stored(lock);
      } else if (RescuedOk()) {
        status = Rescued(lock);
      } else {
        status = Reset(lock);
      }
    }
    writer_.join();
    if (rescuer_.joinable()) rescuer_.join();
    return status;
  }

 private:
  bool StoredOk() const { return stored_.has_value() && stored_->ok(); }
  bool RescuedOk() const { return rescued_.has_value() && rescued_->ok(); }

  void StartRescue() {
    rescuer_ = std::thread([this] {
      base::Result<std::string> rescued = SaveRescueFile(d_.rescue_dirs, pieces_, stop_rescue_);
      std::lock_guard lock(mu_);
      rescued_ = std::move(rescued);
      changed_.notify_all();
    });
  }

  // Waits for the rescue, if one was started, and removes its file: the
  // output has the document.
  void DropRescue(std::unique_lock<std::mutex>& lock) {
    if (!rescuer_.joinable()) return;
    stop_rescue_ = true;
    changed_.wait(lock, [&] { return rescued_.has_value(); });
    if (RescuedOk()) ::unlink(rescued_->value().c_str());
  }

  int Stored(std::unique_lock<std::mutex>& lock) {
    d_.client->CloseInOrder();
    DropRescue(lock);
    return kExitSuccess;
  }

  // The rescue file has the document: the agent may delete the files.
  int Rescued(std::unique_lock<std::mutex>& lock) {
    d_.client->CloseInOrder();
    const std::string& path = rescued_->value();
    if (!stored_.has_value()) {
      // Said now, in case the tool is ended before the output has it.
      Say(base::StrCat(d_.sink->name(), " is slow: the document is also saved in ", path, " until ",
                       d_.sink->name(), " has it whole"));
      changed_.wait(lock, [&] { return stored_.has_value(); });
    }
    if (stored_->ok()) {
      ::unlink(path.c_str());
      return kExitSuccess;
    }
    Say(base::StrCat("cannot write the document to ", d_.sink->name(), ": ", stored_->message(),
                     "; it is saved in ", path));
    return kExitRescued;
  }

  // Neither copy in time: the connection is reset, so that the agent keeps
  // the files. Both copies go on; one that arrives late is named.
  int Reset(std::unique_lock<std::mutex>& lock) {
    d_.client->Reset();
    const std::string late =
        base::StrCat("not done after ", base::DurationText(d_.times.reset_after));
    Say(base::StrCat("cannot write the document to ", d_.sink->name(), ": ",
                     stored_.has_value() ? stored_->message() : late,
                     ", nor save it: ", rescued_.has_value() ? rescued_->status().message() : late,
                     "; the connection was reset so that the agent keeps the files"));
    changed_.wait(lock, [&] { return stored_.has_value() && rescued_.has_value(); });
    if (stored_->ok()) {
      if (RescuedOk()) ::unlink(rescued_->value().c_str());
      Say(base::StrCat(d_.sink->name(), " has the whole document after all"));
    } else if (RescuedOk()) {
      Say(base::StrCat("the document is saved in ", rescued_->value(), " after all"));
    }
    return kExitOutput;
  }

  void Say(std::string_view message) {
    err_ << kProgramName << ": " << message << '\n';
    err_.flush();
  }

  const Delivery& d_;
  std::ostream& err_;
  std::vector<std::string_view> pieces_;
  std::atomic<bool> stop_rescue_{false};
  std::thread writer_;
  std::thread rescuer_;
  // What the threads report.
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<base::Status> stored_;
  std::optional<base::Result<std::string>> rescued_;
};

}  // namespace

int DeliverDocument(const Delivery& delivery, std::ostream& err) {
  return Handover(delivery, err).Run();
}

}  // namespace ctl
