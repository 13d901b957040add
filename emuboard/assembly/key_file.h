// The file that holds the shared key of the emulated network (network/frame_key.h).
//
// The key is a file of exactly FRAME_KEY_SIZE random bytes, private to its owner: a regular
// file (not a link), owned by the user who runs the station, that neither group nor others may
// read or write (mode 0600 or stricter). A key file that fails any of these is refused, as ssh
// refuses a private key that others can read; so is one whose bytes are plainly not random (the
// rules below).
//
// LANBOARD_KEY_FILE names the key file, which must exist: stations on several hosts share one
// key by copying the file. Without it, the user's own key is used, made on first use:
// $XDG_CONFIG_HOME/lanboard/key, or ~/.config/lanboard/key. Making it is atomic, so stations
// started together agree on one key: each writes a complete candidate beside it and links it
// into place only where no key is yet; a station that finds one there uses that one.
#pragma once

#include <cstddef>
#include <string>

#include "emuboard/network/frame_key.h"

namespace emuboard {

// The bytes of a key file are plainly not random, and refused, when they are all zero, or
// break one of these rules. Beside each, the chance that 32 random bytes break it, or a bound
// of it (each rule as a union over the places where it could be broken):
// - at least KEY_FEWEST_VALUES different byte values (keys typed as hex digits have 16):
//   at most C(256,16) * (16/256)^32 = 3.0e-14 (in fact 2.2e-15);
// - not all printable text (' ' to '~', tab, CR, LF): (98/256)^32 = 4.5e-14;
// - no block of KEY_REPEATED_BLOCK bytes twice (a phrase or a pattern repeated), the two
//   overlapping or not: C(27,2) pairs of places, 6 bytes equal: 351 * 256^-6 = 1.2e-12;
// - no more than KEY_LONGEST_RUN bytes in a row that go up or down by one step, or that are
//   all one value (0x00 0x01 0x02 ..., or a run of zeros): 26 places where 7 could start, the
//   first two free and 5 fixed by them: 26 * 256^-5 = 2.4e-11;
// - no value more than KEY_MOST_REPEATS times: 256 values, C(32,8) sets of 8 places:
//   256 * C(32,8) * 256^-8 = 1.5e-10.
// Together less than 1.8e-10: fewer than one random key in 5 * 10^9 is refused.
inline constexpr std::size_t KEY_FEWEST_VALUES = 17;
inline constexpr std::size_t KEY_REPEATED_BLOCK = 6;
inline constexpr std::size_t KEY_LONGEST_RUN = 6;
inline constexpr std::size_t KEY_MOST_REPEATS = 7;

// Reads the key file at `path` and checks it as above. Throws host::SettingError
// "LANBOARD_KEY_FILE: PATH: what" when it is missing, unreadable or not private.
FrameKey read_key_file(const std::string& path);

// The key at `path`, made first when there is none there; the folder must exist. Throws
// host::SettingError as read_key_file does, and when the key cannot be made.
FrameKey read_or_make_key_file(const std::string& path);

// The user's own key file: $XDG_CONFIG_HOME/lanboard/key when that is an absolute path, else
// under the home folder ($HOME, or the user database's). Throws host::SettingError when
// there is no home folder.
std::string default_key_path();

// The key LANBOARD_KEY_FILE names, or the user's own key, with its folder made (mode 0700)
// and the key made on first use.
FrameKey key_from_environment();

}  // namespace emuboard
