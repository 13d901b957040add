// The file a recorder writes (the trace, the capture): opened only where it cannot hurt what is
// around it, bounded in size, and written by a thread of its own, so that a slow disk or a
// flood of records never slows the board.
//
// The file is opened the one guarded way (host/guarded_file.h), which refuses, with one line
// that names the setting, a path through another user's link, anything that is not a regular
// file, a file the run depends on or another record's file, whatever name or link leads to it,
// and one that another program is writing. It is made, or emptied, only once the run may
// start (ProtectedFiles::make_outputs when outputs are held; at once otherwise); records
// appended before wait in the queue, and a run refused before leaves the file as it was.
//
// Records (a trace's lines, a capture's packets) are queued whole and written in order. A file
// holds at most its bound: the records up to a quarter of the bound before it (at most
// END_KEPT_MAX) as they came, then a note of how many records were left out, then the last
// records, which fill that quarter; these are kept in memory and written when the file closes.
// A queue that the writer cannot empty fast enough drops records and counts them. The first
// error writing the file is reported once on standard error; the run goes on without the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/guarded_file.h"
#include "host/record_output.h"

namespace emuboard {

// The bound of a recorder's file when none is given. A board's recorders are given the bound
// of every record of the run, LANBOARD_RECORD_LIMIT, which the assembly reads; this is its
// default.
inline constexpr std::uint64_t RECORD_LIMIT_DEFAULT = std::uint64_t{64} << 20;

// The end of a full file that is kept in memory until it closes.
inline constexpr std::uint64_t END_KEPT_MAX = std::uint64_t{4} << 20;
// What the queue holds at most before records are dropped.
inline constexpr std::size_t QUEUE_MAX_BYTES = std::size_t{4} << 20;

class RecordFile {
 public:
  struct Options {
    const char* variable;  // the setting that named the file, for messages
    const char* unit;      // what a record is, in messages: "lines", "packets"
    std::uint64_t limit = RECORD_LIMIT_DEFAULT;
    // The record that says how many records and bytes were left out; empty for none.
    std::function<std::string(std::uint64_t records, std::uint64_t bytes)> left_out;
    // What the file is to the records opened after it, in messages.
    const char* what = "another record's file";
  };

  // Checks `path` as above, staying away from the `protect` files (none when null) and adding
  // itself to them; makes or empties it and starts the writer when the run may start. Throws
  // host::SettingError "VARIABLE: cannot write to 'PATH': why" (the path shown in at most
  // 200 bytes). `protect`, if given, outlives the file.
  RecordFile(const std::string& path, host::ProtectedFiles* protect, Options options);
  // Writes what is queued and the end kept, and closes the file.
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Queues one record; never waits for the file. False when the queue was full: the record is
  // dropped and counted.
  bool append(std::string record);
  // Waits until everything queued so far is in the file (the end kept aside excepted); at once
  // while the file is not made yet.
  void flush();

  // Records the queue dropped since the last call.
  std::uint64_t take_dropped();

 private:
  // The file is made: the writer starts.
  void start();
  void run();
  void write_record(std::string_view record);
  void write_out(std::string_view bytes);
  void close_out();
  void report_once(const std::string& what);

  const Options options_;
  const std::string shown_path_;
  const std::uint64_t end_kept_;
  const std::uint64_t start_limit_;
  host::ProtectedFiles none_;  // when no files are given
  std::optional<host::RecordOutput> output_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::vector<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t appended_ = 0;  // records queued so far
  std::uint64_t done_ = 0;      // of those, written or kept aside
  std::uint64_t dropped_ = 0;   // records the queue dropped, not yet taken
  std::uint64_t dropped_total_ = 0;
  bool stopping_ = false;

  // The writer's own.
  std::uint64_t written_bytes_ = 0;
  bool failed_ = false;
  bool full_ = false;  // past the start: records go to the end kept
  std::deque<std::string> end_;
  std::uint64_t end_bytes_ = 0;
  std::uint64_t left_out_records_ = 0;
  std::uint64_t left_out_bytes_ = 0;

  std::thread writer_;
};

}  // namespace emuboard
