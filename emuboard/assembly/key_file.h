// The file that holds the shared key of the emulated network (network/frame_key.h).
//
// The key is a file of exactly FRAME_KEY_SIZE random bytes, private to its owner: a regular
// file (not a link), owned by the user who runs the station, that neither group nor others may
// read or write (mode 0600 or stricter). A key file that fails any of these is refused, as ssh
// refuses a private key that others can read; so is one whose bytes are plainly not random: all
// zero, or 16 different byte values or fewer.
//
// LANBOARD_KEY_FILE names the key file, which must exist: stations on several hosts share one
// key by copying the file. Without it, the user's own key is used, made on first use:
// $XDG_CONFIG_HOME/lanboard/key, or ~/.config/lanboard/key. Making it is atomic, so stations
// started together agree on one key: each writes a complete candidate beside it and links it
// into place only where no key is yet; a station that finds one there uses that one.
#pragma once

#include <string>

#include "emuboard/network/frame_key.h"

namespace emuboard {

// Reads the key file at `path` and checks it as above. Throws machine::SettingError
// "LANBOARD_KEY_FILE: PATH: what" when it is missing, unreadable or not private.
FrameKey read_key_file(const std::string& path);

// The key at `path`, made first when there is none there; the folder must exist. Throws
// machine::SettingError as read_key_file does, and when the key cannot be made.
FrameKey read_or_make_key_file(const std::string& path);

// The user's own key file: $XDG_CONFIG_HOME/lanboard/key when that is an absolute path, else
// under the home folder ($HOME, or the user database's). Throws machine::SettingError when
// there is no home folder.
std::string default_key_path();

// The key LANBOARD_KEY_FILE names, or the user's own key, with its folder made (mode 0700)
// and the key made on first use.
FrameKey key_from_environment();

}  // namespace emuboard
