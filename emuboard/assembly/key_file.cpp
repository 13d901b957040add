/*
 * Finds, checks and, for the user's own path, creates the file that holds the shared key.
 * key_from_environment chooses the path: one named by the environment must already have a file,
 * while the default path gets its folders and a key on first use. Both ways read through open_key,
 * which returns a key that passed its checks on access, size and content, returns nothing for a
 * missing file and throws SettingError for the rest. make_key returns no key; its caller reads the
 * file back, so stations that race end up with the same bytes.
 */
#include "emuboard/assembly/key_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/descriptor.h"
#include "host/guarded_file.h"
#include "host/settings.h"

namespace emuboard {
namespace {

using host::SettingError;

constexpr const char* VARIABLE = "LANBOARD_KEY_FILE";
constexpr mode_t PRIVATE_FOLDER = 0700;
// A mode passes when it shares no bit with this mask: 0600 & 0077 is 0, while 0640 & 0077 leaves
// 0040 and is refused.
constexpr mode_t NOT_FOR_OTHERS = 0077;  // group and others: any of read, write, execute
std::string shown(std::string_view text) { return host::printable(text, host::SHOWN_FILE_MAX); }

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw SettingError(std::string(VARIABLE) + ": " + shown(path) + ": " + what);
}

[[noreturn]] void fail_errno(const std::string& path, const std::string& what, int error) {
  fail(path, what + ": " + std::generic_category().message(error));
}

// Reads exactly `out.size()` bytes, or fewer at the end of the file; -1 on an error.
ssize_t read_fully(int fd, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  // read() may return fewer bytes than asked for, so the loop goes on from `got` until the span is
  // full or the file ends.
  while (got < out.size()) {
    const ssize_t part = ::read(fd, out.data() + got, out.size() - got);
    // A signal that arrives before any byte was read is not a failure; `got` is unchanged and the
    // same read is tried again.
    if (part < 0 && errno == EINTR) continue;
    if (part < 0) return -1;
    if (part == 0) break;
    got += static_cast<std::size_t>(part);
  }
  return static_cast<ssize_t>(got);
}

constexpr const char* MAKE_A_KEY = "make one of random bytes: head -c 32 /dev/urandom";

std::string hex_byte(std::uint8_t byte) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "0x%02X", static_cast<unsigned>(byte));
  return text.data();
}

// Compares the byte values directly, so the answer does not depend on the locale as isprint's
// would.
bool is_text(std::uint8_t byte) {
  return (byte >= ' ' && byte <= '~') || byte == '\t' || byte == '\n' || byte == '\r';
}

// The first rule that the bytes break, as the end of a sentence about them; none when they
// break none. The rules are in key_file.h, with the chance that random bytes break one.
std::optional<std::string> broken_rule(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  std::array<std::size_t, 256> count{};
  std::size_t values = 0;
  for (const std::uint8_t byte : bytes) {
    // The old count is tested before it is raised, so `values` grows only at a byte's first
    // appearance and ends as the number of different values.
    if (count[byte]++ == 0) ++values;
  }
  // One value would break the next rule too; it is tested first to give the plainer message.
  if (values == 1) return "are all one value";
  if (values < KEY_FEWEST_VALUES) return "take only " + std::to_string(values) + " values";
  if (std::all_of(bytes.begin(), bytes.end(), is_text)) return "are all printable text";
  // Runs of bytes that go up or down by one step (a step of 0: a run of one value).
  for (std::size_t start = 0; start + KEY_LONGEST_RUN < size;) {
    // The subtraction wraps modulo 256, so FF to 00 is a step of 1 and 05 to 03 is a step of 254,
    // reported below as down by 2. The loop condition leaves at least KEY_LONGEST_RUN + 1 bytes
    // from `start`, so the byte after it exists.
    const auto step = static_cast<std::uint8_t>(bytes[start + 1] - bytes[start]);
    std::size_t end = start + 2;
    while (end < size && static_cast<std::uint8_t>(bytes[end] - bytes[end - 1]) == step) ++end;
    // `end` is one past the run. The bytes 10 to 16 at the start of the key give end 7, a run of
    // 7, which is more than 6 and refused; 10 to 15 followed by another step give 6 and pass.
    if (end - start > KEY_LONGEST_RUN) {
      const std::string how = step == 0    ? "are all " + hex_byte(bytes[start])
                              : step < 128 ? "go up by " + std::to_string(step) + " each"
                                           : "go down by " + std::to_string(256 - step) + " each";
      return "hold " + std::to_string(end - start) + " bytes in a row from byte " +
             std::to_string(start) + " that " + how;
    }
    // The last byte of one run can begin the next with another step: in 1 2 3 5 7 the first run
    // ends at the 3, and the run of step 2 begins at that same 3. As `end` is at least start + 2,
    // each pass moves forward.
    start = end - 1;
  }
  for (std::size_t first = 0; first + KEY_REPEATED_BLOCK <= size; ++first) {
    const auto block = bytes.subspan(first, KEY_REPEATED_BLOCK);
    // Starting one byte further on lets the blocks overlap, so a short pattern is caught too: in
    // ABCABCABC the six bytes at 0 come again at 3.
    for (std::size_t again = first + 1; again + KEY_REPEATED_BLOCK <= size; ++again) {
      if (std::ranges::equal(block, bytes.subspan(again, KEY_REPEATED_BLOCK))) {
        return "repeat the " + std::to_string(KEY_REPEATED_BLOCK) + " bytes from byte " +
               std::to_string(first) + " at byte " + std::to_string(again);
      }
    }
  }
  for (std::size_t value = 0; value < count.size(); ++value) {
    // Counts the value wherever it stands, in a row or scattered; 7 appearances pass and 8 are
    // refused.
    if (count[value] > KEY_MOST_REPEATS) {
      return "hold " + hex_byte(static_cast<std::uint8_t>(value)) + " " +
             std::to_string(count[value]) + " times";
    }
  }
  return std::nullopt;
}

// Gives the whole message for bytes that are not taken as a key, or nothing when they pass. All
// zeros are tested first, since broken_rule would only say that they are all one value.
std::optional<std::string> weak_key(std::span<const std::uint8_t> bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; })) {
    return "the key file holds " + std::to_string(bytes.size()) + " zero bytes, not a key; " +
           MAKE_A_KEY;
  }
  const std::optional<std::string> rule = broken_rule(bytes);
  if (!rule) return std::nullopt;
  return "the key file's " + std::to_string(bytes.size()) + " bytes " + *rule +
         ", not a random key; " + MAKE_A_KEY;
}

std::string octal_mode(mode_t mode) {
  std::array<char, 8> text{};
  // The mask drops the file type bits that st_mode also carries: 0100644 is shown as 0644.
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

// Opens the key file for reading; nothing when there is none (ENOENT), throws otherwise.
std::optional<FrameKey> open_key(const std::string& path) {
  // The file itself, never a link to one, along the folders of a private file; a FIFO in its
  // place is refused, not waited on.
  std::optional<host::FileToRead> file;
  try {
    file = host::open_to_read(path, host::Reading::private_folders);
  } catch (const host::FileRefused& refused) {
    // Each refusal becomes a SettingError that names the path. ELOOP is asked about before the
    // causes, so that a link gets its own advice.
    if (refused.error() == ELOOP)
      fail(path, "the key file is a symbolic link; use the file itself");
    if (refused.cause() == host::FileRefused::Cause::not_a_file) {
      fail(path, "the key file is not a regular file");
    }
    if (refused.cause() == host::FileRefused::Cause::system) {
      fail(path, std::string("cannot open the key file: ") + refused.what());
    }
    fail(path, std::string("the key file cannot be trusted: ") + refused.what());
  }
  // Only a missing file comes back as nothing. The callers rely on this: they may make a key then,
  // but never in place of a file that was refused.
  if (!file) return std::nullopt;
  const host::Descriptor& fd = file->file;
  const struct stat& status = file->status;
  // The effective user is compared, as the one whose rights the process uses to open files. A file
  // of another user is refused even when it can be read, since its owner could change the key.
  if (status.st_uid != ::geteuid()) {
    fail(path, "the key file belongs to user " + std::to_string(status.st_uid) +
                   ", not to this user (" + std::to_string(::geteuid()) + ")");
  }
  if ((status.st_mode & NOT_FOR_OTHERS) != 0) {
    fail(path, "the key file is open to group or others (mode " + octal_mode(status.st_mode) +
                   "); a key must be private: chmod 600 the file");
  }
  // Checked before reading, so that an empty or wrong file is reported with its real size instead
  // of as one that changed.
  if (status.st_size != static_cast<off_t>(FRAME_KEY_SIZE)) {
    fail(path, "the key file holds " + std::to_string(status.st_size) + " bytes, not the " +
                   std::to_string(FRAME_KEY_SIZE) + " of a key");
  }
  // One byte more than a key, so that a file that grew since fstat shows.
  std::array<std::uint8_t, FRAME_KEY_SIZE + 1> bytes{};
  const ssize_t got = read_fully(fd.get(), bytes);
  if (got < 0) fail_errno(path, "cannot read the key file", errno);
  // A short count means the file shrank, and FRAME_KEY_SIZE + 1 bytes mean it grew; both are
  // refused rather than cut or padded to a key.
  if (static_cast<std::size_t>(got) != FRAME_KEY_SIZE) {
    ::sodium_memzero(bytes.data(), bytes.size());
    fail(path, "the key file changed while it was read");
  }
  const std::span<const std::uint8_t, FRAME_KEY_SIZE> read(bytes.data(), FRAME_KEY_SIZE);
  if (const std::optional<std::string> weak = weak_key(read)) {
    ::sodium_memzero(bytes.data(), bytes.size());
    fail(path, *weak);
  }
  // The key is built before the buffer is wiped, as `read` is only a view of that buffer.
  const FrameKey key(read);
  ::sodium_memzero(bytes.data(), bytes.size());
  return key;
}

// The folder part of a path: "/a/key" gives "/a", "/key" gives "/" and a bare "key" gives ".", so
// the result is never empty.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes a new key into a private file beside `path` and links it to `path` unless a key is
// there already: link() never replaces, so of stations making the key at once exactly one wins.
void make_key(const std::string& path) {
  // The candidate lies in the folder of `path` because neither link() nor a rename can cross from
  // one file system to another.
  std::string candidate = folder_of(path) + "/.key-XXXXXX";
  std::vector<char> name(candidate.begin(), candidate.end());
  name.push_back('\0');
  const host::Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) fail_errno(path, "cannot make a key file", errno);
  // mkostemp replaced the X's in its buffer; the real name must be copied back before Remover
  // takes a reference to it.
  candidate = name.data();
  struct Remover {
    const std::string& file;
    // Runs on every way out, exceptions included. After a successful link the file lives on under
    // `path`, and only its temporary name goes; after a rename that name no longer exists and
    // unlink has nothing to remove.
    ~Remover() { ::unlink(file.c_str()); }
  } remover{candidate};

  const FrameKey key = FrameKey::generate();
  // The umask may have taken bits from the mode at creation, so it is set outright. Content and
  // fsync come before the link, so that `path` never names a half-written key.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !host::write_all(fd.get(), key.bytes()) ||
      ::fsync(fd.get()) != 0) {
    fail_errno(path, "cannot write a new key file", errno);
  }
  // EEXIST counts as success: another station's key is in place, and the caller reads that one.
  if (::link(candidate.c_str(), path.c_str()) == 0 || errno == EEXIST) return;
  // Kept because renameat2 overwrites errno; if the fallback fails too, the error reported is that
  // of link().
  const int error = errno;
  // A file system without hard links: the same promise from rename.
  if ((error == EPERM || error == EOPNOTSUPP) &&
      (::renameat2(AT_FDCWD, candidate.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ||
       errno == EEXIST)) {
    return;
  }
  fail_errno(path, "cannot put the new key file in place", error);
}

// A relative value counts as unset, so that the key's place does not depend on the working
// directory.
std::optional<std::string> absolute_variable(const char* name) {
  std::optional<std::string> value = host::environment_value(name);
  if (value && value->front() == '/') return value;
  return std::nullopt;
}

std::optional<std::string> home_folder() {
  if (std::optional<std::string> home = absolute_variable("HOME")) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested. The
  // folder's text lies in `buffer` and is copied into a string before that goes.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

void make_private_folder(const std::string& folder, const std::string& path) {
  // Makes one level only, so the parent must exist. A folder that is there already is accepted
  // with its mode unchanged; `path` serves only the error message.
  if (::mkdir(folder.c_str(), PRIVATE_FOLDER) != 0 && errno != EEXIST) {
    fail_errno(path, "cannot make the folder " + shown(folder), errno);
  }
}

}  // namespace

FrameKey read_key_file(const std::string& path) {
  std::optional<FrameKey> key = open_key(path);
  if (!key) {
    fail(path, "there is no key file; copy the key file of the other stations here (mode 0600)");
  }
  return *key;
}

FrameKey read_or_make_key_file(const std::string& path) {
  if (std::optional<FrameKey> key = open_key(path)) return *key;
  make_key(path);
  // Reading it back puts a new key through the same checks as any other, and throws if the file
  // has vanished meanwhile.
  return read_key_file(path);  // ours, or that of a station that made one first
}

std::string default_key_path() {
  if (const std::optional<std::string> config = absolute_variable("XDG_CONFIG_HOME")) {
    return *config + "/lanboard/key";
  }
  const std::optional<std::string> home = home_folder();
  if (!home) {
    throw SettingError(std::string(VARIABLE) +
                       ": this user has no home folder for a key file; name one");
  }
  return *home + "/.config/lanboard/key";
}

FrameKey key_from_environment() {
  if (const std::optional<std::string> path =
          host::file_setting(VARIABLE, "the path of a key file")) {
    return read_key_file(*path);
  }
  const std::string path = default_key_path();
  const std::string folder = folder_of(path);
  // The outer folder comes first, as mkdir makes one level: for /home/u/.config/lanboard/key that
  // is /home/u/.config, then /home/u/.config/lanboard. The home folder itself is not made.
  make_private_folder(folder_of(folder), path);  // the configuration folder
  make_private_folder(folder, path);
  return read_or_make_key_file(path);
}

}  // namespace emuboard
