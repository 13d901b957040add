// Writes, through the board's capture, the frames of a message round trip between a Test
// Station at station 1 and a Good Station at station 0, as station 1's board sees them: its
// echo sweep and the two answers, the message and its verdict, the answer and its verdict;
// once between IPv4 addresses and once between IPv6 addresses, each frame sealed under the key
// of KEY_FILE; then one malformed datagram of each kind the dissector marks, and one frame of
// each version before, which the dissector marks as dropped. The dissector's check reads them.
// Each frame has a time of its own, an answer echoes its request's, and a message names its
// driver's pause.
//
//   write_capture FILE PORT_BASE TEST_TEXT GOOD_TEXT KEY_FILE
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "emuboard/assembly/key_file.h"
#include "emuboard/network/frame.h"
#include "emuboard/network/frame_key.h"
#include "emuboard/network/frame_seal.h"
#include "emuboard/recorders/capture.h"

namespace {

using emuboard::FrameKind;

constexpr std::uint8_t TEST_STATION = 1;
constexpr std::uint8_t GOOD_STATION = 0;
constexpr std::uint8_t MESSAGE_SOCKET = 0xA0;
// The boots of the two stations, random numbers.
constexpr std::uint64_t TEST_BOOT = 0x9E3779B97F4A7C15;
constexpr std::uint64_t GOOD_BOOT = 0x2545F4914F6CDD1D;

// The times of the frames: a request's is its number's step, its answer's a little later.
constexpr std::uint32_t TIME_STEP = 1000;
constexpr std::uint32_t ANSWER_TIME = 400;
constexpr std::uint32_t HELD = 20;
constexpr std::uint32_t PAUSE = 8242;  // 150 ticks at 18.2 Hz, in milliseconds

// The code after the data of versions 2 and 3 (HMAC-SHA-512-256).
constexpr std::size_t OLD_CODE_SIZE = 32;

std::uint64_t boot_of(std::uint8_t station) {
  return station == GOOD_STATION ? GOOD_BOOT : TEST_BOOT;
}

// The seal of every frame, under the key file's key.
const emuboard::FrameSeal* frame_seal = nullptr;

// A whole datagram: the frame, sealed.
std::vector<std::uint8_t> sealed(const emuboard::FrameHeader& header,
                                 const std::vector<std::uint8_t>& data) {
  emuboard::FrameBuffer buffer{};
  const std::size_t size = frame_seal->seal(buffer, emuboard::encode_frame(header, data, buffer));
  return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)};
}

std::vector<std::uint8_t> read_file(const char* name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One station's address at `base` + station, of either family.
template <typename Address>
class Stations {
 public:
  Stations(const char* host, std::uint16_t base) : base_(base) {
    if constexpr (std::is_same_v<Address, sockaddr_in>) {
      address_.sin_family = AF_INET;
      ::inet_pton(AF_INET, host, &address_.sin_addr);
    } else {
      address_.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host, &address_.sin6_addr);
    }
  }
  Address operator()(std::uint8_t station) const {
    Address address = address_;
    const std::uint16_t port = htons(static_cast<std::uint16_t>(base_ + station));
    if constexpr (std::is_same_v<Address, sockaddr_in>) {
      address.sin_port = port;
    } else {
      address.sin6_port = port;
    }
    return address;
  }

 private:
  Address address_{};
  std::uint16_t base_;
};

template <typename Address>
void write_round_trip(emuboard::Capture& capture, const Stations<Address>& at,
                      const std::vector<std::uint8_t>& test_text,
                      const std::vector<std::uint8_t>& good_text) {
  std::uint32_t sequence = 0;
  std::uint64_t tickets = 0;  // given by the Good Station
  // A request names its sender's boot (and, for data, the destination's and the ticket it
  // gave); an answer the request's boot and its own, and an echo reply gives a ticket.
  const auto frame = [&](FrameKind kind, std::uint8_t source, std::uint8_t destination,
                         std::uint8_t socket, const std::vector<std::uint8_t>& data,
                         std::uint32_t number) {
    const bool request = kind == FrameKind::data || kind == FrameKind::echo_request;
    const std::uint64_t boot = boot_of(request ? source : destination);
    const std::uint64_t peer = kind == FrameKind::echo_request ? 0
                               : request                       ? boot_of(destination)
                                                               : boot_of(source);
    std::uint64_t ticket = 0;
    if (kind == FrameKind::echo_reply && source == GOOD_STATION) ticket = ++tickets;
    if (kind == FrameKind::data && source == TEST_STATION) ticket = tickets;
    emuboard::FrameHeader header{kind, source, destination, socket, boot, number, peer, ticket};
    header.time = number * TIME_STEP + (request ? 0 : ANSWER_TIME);
    if (!request) {
      header.echoed = number * TIME_STEP;
      header.held = HELD;
    }
    if (kind == FrameKind::data) header.pause = PAUSE;
    const std::vector<std::uint8_t> datagram = sealed(header, data);
    if (!capture.record(at(source), at(destination), datagram)) {
      throw std::runtime_error("a frame was not recorded");
    }
  };
  for (unsigned station = 0; station < LAN_STATION_COUNT; ++station) {
    const auto to = static_cast<std::uint8_t>(station);
    frame(FrameKind::echo_request, TEST_STATION, to, 0, {}, ++sequence);
    if (to == GOOD_STATION || to == TEST_STATION) {
      frame(FrameKind::echo_reply, to, TEST_STATION, 0, {}, sequence);
    }
  }
  frame(FrameKind::data, TEST_STATION, GOOD_STATION, MESSAGE_SOCKET, test_text, ++sequence);
  frame(FrameKind::verdict_accepted, GOOD_STATION, TEST_STATION, MESSAGE_SOCKET, {}, sequence);
  frame(FrameKind::data, GOOD_STATION, TEST_STATION, MESSAGE_SOCKET, good_text, 1);
  frame(FrameKind::verdict_accepted, TEST_STATION, GOOD_STATION, MESSAGE_SOCKET, {}, 1);
}

// A well-formed frame from station 1 to station 0.
std::vector<std::uint8_t> frame_bytes(FrameKind kind, std::size_t data_length) {
  const std::vector<std::uint8_t> data(data_length, 'x');
  return sealed({kind, TEST_STATION, GOOD_STATION, MESSAGE_SOCKET, TEST_BOOT, 1, GOOD_BOOT}, data);
}

void set_length(std::vector<std::uint8_t>& frame, std::size_t length) {
  frame[emuboard::FRAME_LENGTH_OFFSET] = static_cast<std::uint8_t>(length >> 8);
  frame[emuboard::FRAME_LENGTH_OFFSET + 1] = static_cast<std::uint8_t>(length);
}

// One datagram of each kind of malformed frame: too short for the header, a length field that
// disagrees with the datagram, an unknown kind, a station out of range, the reserved byte set,
// data in an answer, more data than the data area.
std::vector<std::vector<std::uint8_t>> malformed() {
  std::vector<std::uint8_t> too_short = frame_bytes(FrameKind::data, 0);
  too_short.resize(7);
  std::vector<std::uint8_t> wrong_length = frame_bytes(FrameKind::data, 4);
  set_length(wrong_length, 10);
  std::vector<std::uint8_t> unknown_kind = frame_bytes(FrameKind::echo_request, 0);
  unknown_kind[emuboard::FRAME_KIND_OFFSET] = 9;
  std::vector<std::uint8_t> bad_station = frame_bytes(FrameKind::data, 4);
  bad_station[emuboard::FRAME_DESTINATION_OFFSET] = LAN_STATION_COUNT;
  std::vector<std::uint8_t> reserved_set = frame_bytes(FrameKind::data, 4);
  reserved_set[emuboard::FRAME_RESERVED_OFFSET] = 1;
  std::vector<std::uint8_t> answer_with_data = frame_bytes(FrameKind::verdict_accepted, 0);
  answer_with_data.insert(answer_with_data.end(), {'x', 'x'});
  set_length(answer_with_data, 2);
  std::vector<std::uint8_t> too_long = frame_bytes(FrameKind::data, emuboard::FRAME_MAX_DATA);
  too_long.push_back('x');
  set_length(too_long, emuboard::FRAME_MAX_DATA + 1);
  return {too_short,    wrong_length,     unknown_kind, bad_station,
          reserved_set, answer_with_data, too_long};
}

// A frame of the version before, a message from station 1 to station 0: its 20-byte header
// (a 32-bit epoch, no peer epoch) and data, no code.
std::vector<std::uint8_t> version_1_frame() {
  std::vector<std::uint8_t> frame{
      'L', 'A', 'N', 'B', 1, 1, TEST_STATION, GOOD_STATION, MESSAGE_SOCKET, 0, 0, 3, 0, 0,
      0,   7,   0,   0,   0, 1};
  frame.insert(frame.end(), {'o', 'l', 'd'});
  return frame;
}

// A frame of version 2, whose epochs were wall-clock times: a message from station 1 to
// station 0, its 32-byte header (epoch, sequence, peer epoch), data and a code.
std::vector<std::uint8_t> version_2_frame() {
  std::vector<std::uint8_t> frame{
      'L', 'A', 'N', 'B', 2, 1, TEST_STATION, GOOD_STATION, MESSAGE_SOCKET, 0, 0, 3};
  const auto put = [&](std::uint64_t value, int size) {
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) {
      frame.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  };
  put(1'766'400'000'000'001, 8);  // epoch
  put(7, 4);                      // sequence
  put(1'766'400'000'000'002, 8);  // peer epoch
  frame.insert(frame.end(), {'t', 'w', 'o'});
  frame.insert(frame.end(), OLD_CODE_SIZE, 0x5A);
  return frame;
}

// A frame of version 3, before the times: a message from station 1 to station 0, its 40-byte
// header (boot, sequence, peer boot, ticket), data and a code.
std::vector<std::uint8_t> version_3_frame() {
  std::vector<std::uint8_t> frame{
      'L', 'A', 'N', 'B', 3, 1, TEST_STATION, GOOD_STATION, MESSAGE_SOCKET, 0, 0, 5};
  const auto put = [&](std::uint64_t value, int size) {
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) {
      frame.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  };
  put(TEST_BOOT, 8);
  put(9, 4);  // sequence
  put(GOOD_BOOT, 8);
  put(2, 8);  // ticket
  frame.insert(frame.end(), {'t', 'h', 'r', 'e', 'e'});
  frame.insert(frame.end(), OLD_CODE_SIZE, 0x5A);
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: write_capture FILE PORT_BASE TEST_TEXT GOOD_TEXT KEY_FILE\n");
    return 2;
  }
  try {
    const emuboard::FrameSeal seal(emuboard::read_key_file(argv[5]));
    frame_seal = &seal;
    const auto base = static_cast<std::uint16_t>(std::stoi(argv[2]));
    const std::vector<std::uint8_t> test_text = read_file(argv[3]);
    const std::vector<std::uint8_t> good_text = read_file(argv[4]);
    emuboard::Capture capture(argv[1]);
    write_round_trip(capture, Stations<sockaddr_in>("127.0.0.1", base), test_text, good_text);
    write_round_trip(capture, Stations<sockaddr_in6>("::1", base), test_text, good_text);
    const Stations<sockaddr_in> at("127.0.0.1", base);
    for (const std::vector<std::uint8_t>& datagram : malformed()) {
      capture.record(at(TEST_STATION), at(GOOD_STATION), datagram);
    }
    capture.record(at(TEST_STATION), at(GOOD_STATION), version_1_frame());
    capture.record(at(TEST_STATION), at(GOOD_STATION), version_2_frame());
    capture.record(at(TEST_STATION), at(GOOD_STATION), version_3_frame());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "write_capture: %s\n", error.what());
    return 1;
  }
}
