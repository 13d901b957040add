// DOS text-file reading through the real file layer, and the message printing rule.
//
// Input: two bytes, the count of each read (most significant first), then the file's bytes.
// The file is written to a temporary file and read back as the programs read LAN.TXT.
//
// What must hold: reads of any count, one after the other, deliver the text of the whole file
// by the text rules (each CR LF as LF, a lone CR as it is, nothing from the first 0x1A on),
// each read at most its count; and a message printed through "%-256s" shows its bytes up to
// the first zero, at most 200 of them, padded with blanks to 256, and nothing else.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/input.h"
#include "machine/dos.h"
#include "machine/files.h"
#include "machine/machine.h"

namespace {

constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t LF = 0x0A;
constexpr std::uint8_t END_OF_TEXT = 0x1A;
constexpr std::size_t MESSAGE_SIZE = 256;
constexpr std::size_t MOST_READS = 20000;  // far more than any file of a fuzz input needs

// The file every input is written to, made once for the run and removed at its end.
class ScratchFile {
 public:
  ScratchFile() {
    path_ = (std::filesystem::temp_directory_path() / "lanboard-fuzz-XXXXXX").string();
    fd_ = ::mkstemp(path_.data());
    fuzz::check(fd_ >= 0, "a temporary file can be made");
  }
  ~ScratchFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void hold(std::span<const std::uint8_t> bytes) {
    fuzz::check(::ftruncate(fd_, 0) == 0, "the temporary file can be emptied");
    fuzz::check(::pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
                "the temporary file can be written");
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

ScratchFile& scratch() {
  static ScratchFile file;
  return file;
}

// The text a whole file delivers.
std::vector<std::uint8_t> text_of(std::span<const std::uint8_t> file) {
  std::vector<std::uint8_t> text;
  for (std::size_t i = 0; i < file.size() && file[i] != END_OF_TEXT; ++i) {
    const bool pair = file[i] == CR && i + 1 < file.size() && file[i + 1] == LF;
    text.push_back(pair ? LF : file[i]);
    if (pair) ++i;
  }
  return text;
}

void check_reads(std::uint16_t count, std::span<const std::uint8_t> file) {
  machine::DosFiles files;
  const int handle = files.open_text(scratch().path());
  fuzz::check(handle >= machine::DosFiles::FIRST_HANDLE, "a regular file opens");
  std::vector<std::uint8_t> text;
  std::vector<std::uint8_t> buffer(count);
  if (count == 0) {
    fuzz::check(files.read_text(handle, buffer.data(), 0) == 0, "a read of nothing gives 0");
  } else {
    for (std::size_t reads = 0;; ++reads) {
      fuzz::check(reads < MOST_READS, "the reads reach the end of the text");
      const int got = files.read_text(handle, buffer.data(), count);
      fuzz::check(got >= 0 && got <= count, "a read delivers at most its count");
      if (got == 0) break;
      text.insert(text.end(), buffer.begin(), buffer.begin() + got);
    }
    fuzz::check(text == text_of(file), "the reads deliver the file's text");
  }
  fuzz::check(files.close(handle) == 0, "the file closes");
}

// The programs' way: positioned at the start, one read of the message buffer, then printed.
void check_message(std::span<const std::uint8_t> file) {
  machine::Machine machine(0x56, machine::Console::capture());
  const int handle = dos::open_text(scratch().path().c_str());
  fuzz::check(dos::lseek(handle, 0, dos::SEEK_FROM_START) == 0, "the file is positioned");
  std::uint8_t message[MESSAGE_SIZE];
  const int count = dos::read(handle, message, MESSAGE_SIZE);
  fuzz::check(count >= 0 && static_cast<std::size_t>(count) <= MESSAGE_SIZE, "one read");
  dos::close(handle);

  const std::vector<std::uint8_t> text = text_of(file);
  const std::size_t expected_count = std::min(text.size(), MESSAGE_SIZE);
  fuzz::check(count > 0 || text.empty(), "a text that is there is read");
  fuzz::check(static_cast<std::size_t>(count) <= expected_count &&
                  std::equal(message, message + count, text.begin()),
              "the read delivers the start of the text");

  dos::print_text("%-256s\n", message, static_cast<std::uint16_t>(count));
  machine.console().flush();
  const std::string& shown = machine.console().captured();
  const auto end =
      std::find(message, message + std::min(count, dos::PRINTF_STRING_LIMIT), std::uint8_t{0});
  std::string expected(message, end);
  expected.resize(MESSAGE_SIZE, ' ');
  expected += '\n';
  fuzz::check(shown == expected, "a message shows its text up to its zero, padded to 256");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint16_t count = input.u16();
  const std::span<const std::uint8_t> file = input.rest();
  scratch().hold(file);
  check_reads(count, file);
  check_message(file);
  return 0;
}
