// A station forged by another user of the host: started as root, it becomes the user nobody,
// takes the UDP port of a station that is not running, and for SECONDS plays that station as
// well as it can without the network's key: it answers every echo request and accepts every
// message that reaches it, and sends a message of its own to the station it calls, again and
// again.
//
//   forged_station STATION CALLED PORT_BASE SECONDS no-key|wrong-key [TEXT]
//
// no-key: it tries to read the key the stations of the host use (and says what came of that),
// then sends frames of an early version (which had no code) and frames of today's version
// with a made-up seal; wrong-key: frames sealed under a key of its own.
//
// Prints "uid U key: ..." once it has its port, and at the end how many frames it sent, how
// many requests it answered, how many messages reached it and in how many datagrams it found
// TEXT (a message's text, as a listener would look for it). Status 3 when it cannot become
// nobody or take the port.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emuboard/assembly/key_file.h"
#include "emuboard/network/frame.h"
#include "emuboard/network/frame_key.h"
#include "emuboard/network/frame_seal.h"
#include "host/settings.h"

namespace {

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;
constexpr std::uint8_t MESSAGE_SOCKET = 0xA0;
constexpr int START_FAILURE = 3;
constexpr auto SEND_EVERY = std::chrono::milliseconds(20);
constexpr std::uint64_t FORGED_BOOT = 1'000'000;

using Bytes = std::vector<std::uint8_t>;
using emuboard::FrameHeader;
using emuboard::FrameKind;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "forged_station: %s\n", what);
  std::exit(START_FAILURE);
}

bool become_nobody() {
  if (::getuid() != 0) return ::getuid() == NOBODY;
  return ::setgroups(0, nullptr) == 0 && ::setgid(NOGROUP) == 0 && ::setuid(NOBODY) == 0 &&
         ::setuid(0) != 0;  // and there is no way back
}

sockaddr_in station_address(std::uint16_t base, std::uint8_t station) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(base + station));
  return address;
}

class Forger {
 public:
  Forger(bool wrong_key) : wrong_key_(wrong_key) {}

  // A frame as this forger can make it: under its own key, or with a made-up code, or every
  // other time in the version before, which had none.
  Bytes frame(const FrameHeader& header, std::span<const std::uint8_t> data = {}) {
    emuboard::FrameBuffer buffer{};
    std::size_t size = emuboard::encode_frame(header, data, buffer);
    if (wrong_key_) {
      size = sealer_.seal(buffer, size);
    } else if (++made_ % 2 == 0) {
      for (std::size_t i = 0; i < emuboard::FRAME_TAG_SIZE; ++i) {
        buffer[size++] = static_cast<std::uint8_t>(std::size_t{made_} * 31 + i);
      }
    } else {
      return version_1(header, data);
    }
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
  }

 private:
  static Bytes version_1(const FrameHeader& header, std::span<const std::uint8_t> data) {
    const auto length = static_cast<std::uint16_t>(data.size());
    const auto epoch = static_cast<std::uint32_t>(header.boot);
    Bytes bytes{'L',
                'A',
                'N',
                'B',
                1,
                static_cast<std::uint8_t>(header.kind),
                header.source,
                header.destination,
                header.socket,
                0,
                static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length)};
    for (const std::uint32_t value : {epoch, header.sequence}) {
      for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
      }
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
  }

  bool wrong_key_;
  emuboard::FrameSeal sealer_{emuboard::FrameKey::generate()};
  unsigned made_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr,
                 "usage: forged_station STATION CALLED PORT_BASE SECONDS "
                 "no-key|wrong-key [TEXT]\n");
    return 2;
  }
  const std::string text = argc == 7 ? argv[6] : "";
  const auto station = static_cast<std::uint8_t>(std::atoi(argv[1]));
  const auto called = static_cast<std::uint8_t>(std::atoi(argv[2]));
  const auto base = static_cast<std::uint16_t>(std::atoi(argv[3]));
  const auto seconds = std::chrono::seconds(std::atoi(argv[4]));
  const std::string mode = argv[5];
  if (!become_nobody()) fail("cannot become the user nobody");

  std::string key_note = "none";
  if (mode == "no-key") {
    try {
      emuboard::key_from_environment();
      key_note = "read";  // the stations' key is not private: the test fails on this
    } catch (const host::SettingError& error) {
      key_note = std::string("none (") + error.what() + ")";
    }
  }
  Forger forger(mode == "wrong-key");

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in own = station_address(base, station);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
    fail("cannot take the station's port");
  }
  std::printf("uid %u key: %s\n", static_cast<unsigned>(::getuid()), key_note.c_str());
  std::fflush(stdout);

  const sockaddr_in target = station_address(base, called);
  const auto send_to = [&](const sockaddr_in& to, const Bytes& bytes) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  const Bytes message{'f', 'o', 'r', 'g', 'e', 'd'};
  std::uint64_t called_boot = 0;  // heard in its frames
  std::uint32_t sequence = 0;
  unsigned sent = 0;
  unsigned answered = 0;
  unsigned messages = 0;
  unsigned holding_text = 0;

  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + seconds;
  Clock::time_point next_send = Clock::now();
  while (Clock::now() < end) {
    if (Clock::now() >= next_send) {
      send_to(target, forger.frame({FrameKind::data, station, called, MESSAGE_SOCKET, FORGED_BOOT,
                                    ++sequence, called_boot},
                                   message));
      ++sent;
      next_send += SEND_EVERY;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(SEND_EVERY.count())) <= 0) continue;
    std::array<std::uint8_t, emuboard::FRAME_MAX_SIZE> buffer;
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t size = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size <= 0) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()),
                                 static_cast<std::size_t>(size));
    if (!text.empty() && bytes.find(text) != std::string_view::npos) ++holding_text;
    // The form of a frame can be read without the key, but not its code.
    const emuboard::DecodedFrame frame =
        emuboard::decode_frame(std::span(buffer.data(), static_cast<std::size_t>(size)));
    if (frame.error != emuboard::FrameError::none) continue;
    const FrameHeader& request = frame.header;
    if (request.source == called && request.kind != FrameKind::echo_reply) {
      called_boot = request.kind == FrameKind::data || request.kind == FrameKind::echo_request
                        ? request.boot
                        : request.peer_boot;
    }
    const auto answer = [&](FrameKind kind) {
      send_to(from, forger.frame({kind, station, request.source, request.socket, request.boot,
                                  request.sequence, FORGED_BOOT}));
      ++answered;
    };
    if (request.kind == FrameKind::echo_request) answer(FrameKind::echo_reply);
    if (request.kind == FrameKind::data) {
      ++messages;
      answer(FrameKind::verdict_accepted);
    }
  }
  std::printf("sent %u, answered %u, messages received %u, holding the text %u\n", sent, answered,
              messages, holding_text);
  return 0;
}
