// The records a run writes, opened the guarded way (guarded_file.h): one written as it grows,
// checked when the run is set up and made when it may start, and one written whole and put in
// place by a rename.
#pragma once

#include <string>
#include <string_view>

#include "host/descriptor.h"
#include "host/guarded_file.h"

namespace host {

// A record written as it grows (a trace, a capture, the recording): checked when the run is
// set up, made when it may start, and held by an advisory lock (fcntl's, whole file) from then
// on, so that two programs never write one record.
//
// Besides the refusals of every file written (guarded_file.h), a file there is refused when another
// process holds its lock (naming that process), and when it is mounted there on its own (a bind
// mount) or lies on another file system than its folder: its own folder's record it is not.
class RecordOutput {
 public:
  // Resolves and checks `path`: a file there is opened as it is, unchanged, and locked; for a
  // file not there yet, the folder must let this user make one. Protected as `what` ("the
  // trace's file (LANBOARD_TRACE)") from then on. `setting` names the output in an
  // OutputRefused. Throws FileRefused.
  RecordOutput(ProtectedFiles& protect, std::string setting, const std::string& path,
               const std::string& what);
  ~RecordOutput();
  RecordOutput(const RecordOutput&) = delete;
  RecordOutput& operator=(const RecordOutput&) = delete;

  // Makes the file when it is not there, and locks it. Throws FileRefused.
  void take();
  // Removes the file that take() made, if it made one: another output could not be made.
  void give_back() noexcept;
  // Empties the file if it was there before, and makes it its owner's alone: mode 0600,
  // whatever the umask (but for another user's file, which keeps the mode its owner gave it).
  // Throws FileRefused.
  void begin();

  // The file, once taken; -1 before.
  int descriptor() const { return file_.get(); }
  Descriptor release() { return std::move(file_); }
  const std::string& setting() const { return setting_; }
  const std::string& path() const { return path_; }

 private:
  friend class ProtectedFiles;
  ProtectedFiles& protect_;
  const std::string setting_;
  const std::string path_;
  const std::string what_;
  Descriptor folder_;
  std::string name_;
  Descriptor file_;
  bool was_there_ = false;
  bool made_ = false;
};

// An output that could not be made when the run was to start.
class OutputRefused : public FileRefused {
 public:
  OutputRefused(const FileRefused& refused, const RecordOutput& output)
      : FileRefused(refused), setting_(output.setting()), path_(output.path()) {}
  const std::string& setting() const { return setting_; }
  const std::string& path() const { return path_; }

 private:
  std::string setting_;
  std::string path_;
};

// A record checked, made, emptied and made private at once, as RecordOutput does. Throws
// FileRefused.
Descriptor open_record_file(ProtectedFiles& protect, const std::string& path,
                            const std::string& what);

// A record written whole and put in place by a rename, so that at every moment the file is
// the previous complete record or the new one, never a part.
class ReplacedFile {
 public:
  // Resolves and checks `path` as above (a mount refused as for a RecordOutput), and that this
  // user may make a new file in its folder; the file itself is not touched, but locked while
  // this holds it (one that another process holds is refused). Protected as `what`. Throws
  // FileRefused.
  ReplacedFile(ProtectedFiles& protect, const std::string& path, const std::string& what);

  // Writes `bytes` to a new file (mode 0600, whatever the umask, and locked) in the folder held
  // open since it was resolved, to the disk, and renames it over the name in that folder:
  // whatever the name or the folder's path has become meanwhile (a link, say), only that name
  // is replaced. Throws std::system_error when it cannot; the file is then as it was.
  void replace(std::string_view bytes);

 private:
  Descriptor folder_;
  std::string name_;
  Descriptor held_;  // the file at the name, locked
};

}  // namespace host
