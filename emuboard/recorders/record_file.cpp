/*
 * Passes records through a queue guarded by mutex_ to one writer thread, which puts them into a
 * bounded file. append() touches only the queue; run() takes the whole queue at once and writes it
 * with the lock released, so callers do not wait for the disk. The byte counts of the file, the
 * end kept in memory and the failure flag belong to the writer, and the destructor uses them only
 * after joining it.
 */
#include "emuboard/recorders/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "emuboard/device/signals_blocked.h"
#include "host/settings.h"

namespace emuboard {
namespace {

constexpr std::size_t SHOWN_MAX = 200;    // bytes of a path shown in a message
constexpr std::uint64_t END_SHARE = 4;    // the end kept is a quarter of the bound
constexpr std::uint64_t NOTE_ROOM = 256;  // for the record of what was left out

}  // namespace

// With the default bound of 64 MiB a quarter would be 16 MiB, so END_KEPT_MAX sets the end to 4
// MiB, and the start gets 60 MiB less 256 bytes. Members are initialised in order of declaration:
// options_ and end_kept_ must stay declared before start_limit_.
RecordFile::RecordFile(const std::string& path, host::ProtectedFiles* protect, Options options)
    : options_(std::move(options)),
      shown_path_(host::printable(path, SHOWN_MAX)),
      end_kept_(std::min(options_.limit / END_SHARE, END_KEPT_MAX)),
      start_limit_(options_.limit - end_kept_ - NOTE_ROOM) {
  host::ProtectedFiles& files = protect != nullptr ? *protect : none_;
  try {
    output_.emplace(files, options_.variable, path, options_.what);
    files.make_when_run_starts(*output_, [this] { start(); });
  } catch (const host::FileRefused& refused) {
    host::refuse_output(options_.variable, path, refused.what());
  }
}

void RecordFile::start() {
  const SignalsBlocked blocked;  // the machine's signals go to its own threads
  writer_ = std::thread([this] { run(); });
}

RecordFile::~RecordFile() {
  if (!writer_.joinable()) return;  // never made: the run did not start
  {
    // Without the lock, the writer could test stopping_ just before it changes and then sleep
    // through the notice.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  close_out();
  if (dropped_total_ != 0) {
    std::fprintf(stderr, "%s: %llu %s not written to '%s': more came than the disk took\n",
                 options_.variable, static_cast<unsigned long long>(dropped_total_), options_.unit,
                 shown_path_.c_str());
  }
  if (left_out_records_ != 0) {
    std::fprintf(stderr,
                 "%s: '%s' reached LANBOARD_RECORD_LIMIT (%llu bytes): %llu %s (%llu bytes) "
                 "left out between its start and its end\n",
                 options_.variable, shown_path_.c_str(),
                 static_cast<unsigned long long>(options_.limit),
                 static_cast<unsigned long long>(left_out_records_), options_.unit,
                 static_cast<unsigned long long>(left_out_bytes_));
  }
}

bool RecordFile::append(std::string record) {
  bool was_empty = false;
  {
    const std::lock_guard lock(mutex_);
    if (queued_bytes_ + record.size() > QUEUE_MAX_BYTES) {
      ++dropped_;
      ++dropped_total_;
      return false;
    }
    was_empty = queue_.empty();
    queued_bytes_ += record.size();
    queue_.push_back(std::move(record));
    ++appended_;
  }
  // A busy writer tests the queue again before it sleeps, so only a record put into an empty queue
  // has to wake it.
  if (was_empty) wake_.notify_one();
  return true;
}

void RecordFile::flush() {
  if (!writer_.joinable()) return;
  std::unique_lock lock(mutex_);
  const std::uint64_t upto = appended_;
  written_.wait(lock, [&] { return done_ >= upto; });
}

std::uint64_t RecordFile::take_dropped() {
  const std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

void RecordFile::run() {
  std::vector<std::string> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything written
    batch.swap(queue_);
    queued_bytes_ = 0;
    lock.unlock();
    for (const std::string& record : batch) write_record(record);
    batch.clear();
    lock.lock();
    // Records queued during the write are not done yet: 10 appended with 3 in the queue gives 7.
    // The count goes on after a write error too, so flush() still returns.
    done_ = appended_ - queue_.size();
    written_.notify_all();
  }
}

// Once a record does not fit, full_ sends all later ones to the end, even small ones, which keeps
// their order. The oldest are pushed out whole; a record larger than end_kept_ pushes out itself
// as well.
void RecordFile::write_record(std::string_view record) {
  if (!full_ && written_bytes_ + record.size() <= start_limit_) {
    write_out(record);
    return;
  }
  full_ = true;
  end_.emplace_back(record);
  end_bytes_ += record.size();
  while (end_bytes_ > end_kept_) {
    end_bytes_ -= end_.front().size();
    ++left_out_records_;
    left_out_bytes_ += end_.front().size();
    end_.pop_front();
  }
}

void RecordFile::close_out() {
  if (left_out_records_ != 0 && options_.left_out) {
    write_out(options_.left_out(left_out_records_, left_out_bytes_));
  }
  for (const std::string& record : end_) write_out(record);
  end_.clear();
}

// A write may take only part: if 60 of 100 bytes go out, the next pass sends the other 40. A
// result of 0 counts as an error, or the loop could spin forever.
void RecordFile::write_out(std::string_view bytes) {
  while (!failed_ && !bytes.empty()) {
    const ssize_t part = ::write(output_->descriptor(), bytes.data(), bytes.size());
    if (part < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (part <= 0) {
      report_once(part < 0 ? std::generic_category().message(errno) : "nothing written");
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(part));
    written_bytes_ += static_cast<std::uint64_t>(part);
  }
}

void RecordFile::report_once(const std::string& what) {
  failed_ = true;
  std::fprintf(stderr, "%s: cannot write to '%s': %s; the rest of it is lost\n", options_.variable,
               shown_path_.c_str(), what.c_str());
}

}  // namespace emuboard
