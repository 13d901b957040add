// Datagrams arriving at the station protocol, while an exchange of its own is pending or not.
//
// Input:
//   byte 0   what the station is doing: bits 0-1 its request (0, 3: none; 1: a send; 2: an
//            echo), bit 2 a receive set up, bit 3 the first datagram arrives before that
//            receive is set up (so it is kept unclaimed for it)
//   byte 1   the station the datagrams' source address belongs to (0-63)
//   byte 2   the station the request goes to (0-63), byte 3 the socket of the request and the
//            receive, bytes 4-5 the receive's capacity
//   then     datagrams, each: a flag byte, a length (two bytes), the bytes
//            flags bit 0: sealed under the fuzz key, as a sender with the key seals it: the bytes
//            are then the header and the data, which the seal's nonce and tag join
//            flags bit 1: reported as returned unreachable rather than arriving; bit 2 with
//            it: the report is this host's own (else it came from afar)
//            flags bits 4-7: device time moves on by that many 25 ms steps before it comes
// While the request is outstanding, one datagram arrives at each of its waits for an answer;
// the rest arrive after it, and the station then finishes.
//
// What must hold: the station sends only well-formed frames of its own to the station they
// name; a receive takes at most one message, at most its capacity of it, from a station; a
// request ends; a request that fails with only reports from afar failed no sooner than silence
// would have it: at the end of its budget, or once it went as often as silence sends it and
// UNREACHABLE_SILENCE passed after its last try; a key mismatch is told only of the frames'
// station after KEY_MISMATCH_FRAMES in a row failed their seal, or were of another version
// (for this station), and nothing else, with the last one's version; nothing crashes whatever
// arrives.
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "emuboard/device/device_clock.h"
#include "emuboard/device/processor.h"
#include "emuboard/network/datagrams.h"
#include "emuboard/network/frame.h"
#include "emuboard/network/frame_key.h"
#include "emuboard/network/frame_seal.h"
#include "emuboard/network/station_link.h"
#include "fuzz/input.h"

namespace {

using emuboard::DeviceClock;

constexpr std::uint8_t OWN_STATION = 5;
constexpr std::uint64_t OWN_BOOT = 0x0102030405060708;
constexpr DeviceClock::Duration TIME_STEP = std::chrono::milliseconds(25);

constexpr std::uint8_t SEALED = 0x01;
constexpr std::uint8_t UNREACHABLE = 0x02;
constexpr std::uint8_t FROM_THIS_HOST = 0x04;

// Device time that never blocks on a deadline: a wait lets the input's next datagram arrive
// and, when that does not end it, moves time on to the wait's deadline. A wait without one (the
// station's processor between two calls) is the host's.
class FuzzClock final : public DeviceClock {
 public:
  Time now() const override { return now_; }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable&, Time deadline,
                  const std::function<bool()>& done) override {
    lock.unlock();
    if (on_wait) on_wait();
    lock.lock();
    if (!done() && deadline != NEVER) now_ = std::max(now_, deadline);
    return done();
  }
  // One datagram arrives; the next look, when the wait goes on, finds its deadline come.
  int poll(std::span<pollfd> fds, Time deadline) override {
    if (deadline == NEVER || !calling) return ::poll(fds.data(), fds.size(), -1);
    if (!just_arrived_ && on_wait && on_wait()) {
      just_arrived_ = true;
      return 0;
    }
    just_arrived_ = false;
    now_ = std::max(now_, deadline);
    return 0;
  }
  void advance(Duration step) { now_ += step; }

  // Lets the next datagram arrive; false when there is none.
  std::function<bool()> on_wait;
  // On the station's processor alone: a call of the link is under way. Between two calls the
  // processor's own deadlines (a verdict to send again, a held confirmation) wait for the next
  // call, so that what the harness checks meanwhile is not moved under it.
  bool calling = false;

 private:
  Time now_{0};
  bool just_arrived_ = false;
};

// The key of sealed datagrams; the station's link is to be given the same one.
const emuboard::FrameKey& fuzz_key() {
  static const std::array<std::uint8_t, emuboard::FRAME_KEY_SIZE> bytes = [] {
    std::array<std::uint8_t, emuboard::FRAME_KEY_SIZE> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    return key;
  }();
  static const emuboard::FrameKey key(bytes);
  return key;
}

class FromStation final : public emuboard::Origin {
 public:
  explicit FromStation(std::uint8_t station) : station_(station) {}
  bool is_station(std::uint8_t station) const override { return station == station_; }
  void judged(emuboard::Fate fate) const override {
    ++judgements_;
    // Only a frame that passed every check but its seal, or one of another version for this
    // station from its own, or an authentic one, tells whether the station has our key.
    if (fate == emuboard::Fate::bad_code || (fate == emuboard::Fate::other_version && counts)) {
      ++codes_failed_in_a_row;
      other_versions_in_a_row = fate == emuboard::Fate::bad_code ? 0 : other_versions_in_a_row + 1;
    }
    if (fate == emuboard::Fate::taken || fate == emuboard::Fate::replayed) {
      codes_failed_in_a_row = 0;
      other_versions_in_a_row = 0;
    }
  }
  // What the protocol said of datagrams since the last call.
  int take_judgements() const { return std::exchange(judgements_, 0); }
  std::uint8_t station() const { return station_; }

  mutable std::uint64_t codes_failed_in_a_row = 0;
  mutable std::uint64_t other_versions_in_a_row = 0;
  // Of the datagram that comes next: whether, of another version, it counts, and its version.
  bool counts = false;
  std::uint8_t version = 0;

 private:
  std::uint8_t station_;
  mutable int judgements_ = 0;
};

// The datagram layer as the protocol sees it: what the protocol sends is checked and dropped,
// what the input holds is handed up.
class FuzzDatagrams final : public emuboard::Datagrams {
 public:
  explicit FuzzDatagrams(const DeviceClock& clock) : clock_(clock) {}

  std::uint8_t station() const override { return OWN_STATION; }
  void start(emuboard::DatagramReceiver& receiver) override { receiver_ = &receiver; }
  void stop() override { receiver_ = nullptr; }
  int descriptor() const override { return -1; }  // the input hands its datagrams up itself
  void serve(short) override {}
  bool reaches(std::uint8_t) const override { return true; }
  bool on_this_host(std::uint8_t) const override { return false; }  // the longer first waits
  void send(std::uint8_t station, std::span<const std::uint8_t> bytes) override {
    const emuboard::DecodedFrame frame = emuboard::decode_frame(bytes);
    fuzz::check(frame.error == emuboard::FrameError::none, "the station sends whole frames");
    std::array<std::uint8_t, emuboard::FRAME_MAX_DATA> data{};
    fuzz::check(seal_.open(bytes, data), "the station seals what it sends");
    fuzz::check(frame.header.source == OWN_STATION, "the station sends as itself");
    fuzz::check(frame.header.destination == station, "a frame goes to the station it names");
    const emuboard::FrameKind kind = frame.header.kind;
    if (kind == emuboard::FrameKind::data || kind == emuboard::FrameKind::echo_request) {
      ++requests_sent;
      last_request_at = clock_.now();
    }
  }

  emuboard::DatagramReceiver* receiver() const { return receiver_; }

  int requests_sent = 0;
  DeviceClock::Time last_request_at{};

 private:
  const DeviceClock& clock_;
  emuboard::DatagramReceiver* receiver_ = nullptr;
  emuboard::FrameSeal seal_{fuzz_key()};
};

struct Datagram {
  std::uint8_t flags;
  std::vector<std::uint8_t> bytes;  // as they come off the wire
};

// The header and data of `bytes` as a frame sealed under the fuzz key.
std::vector<std::uint8_t> sealed(std::span<const std::uint8_t> bytes) {
  static const emuboard::FrameSeal seal(fuzz_key());
  emuboard::FrameBuffer buffer{};
  const std::size_t header = std::min(bytes.size(), emuboard::FRAME_HEADER_SIZE);
  const std::size_t data = std::min(bytes.size() - header, emuboard::FRAME_MAX_DATA);
  std::copy_n(bytes.begin(), header, buffer.begin());
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(header), data,
              buffer.begin() + emuboard::FRAME_DATA_OFFSET);
  const std::size_t size = seal.seal(buffer, emuboard::FRAME_DATA_OFFSET + data);
  return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)};
}

std::vector<Datagram> datagrams_of(fuzz::Input& input) {
  std::vector<Datagram> datagrams;
  while (!input.empty()) {
    const std::uint8_t flags = input.byte();
    const std::uint16_t length = input.u16();
    const std::span<const std::uint8_t> bytes = input.take(length);
    Datagram datagram{flags, {bytes.begin(), bytes.end()}};
    if ((flags & SEALED) != 0) datagram.bytes = sealed(bytes);
    datagrams.push_back(std::move(datagram));
  }
  return datagrams;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t doing = input.byte();
  FromStation origin(input.byte() % LAN_STATION_COUNT);
  const auto peer = static_cast<std::uint8_t>(input.byte() % LAN_STATION_COUNT);
  const std::uint8_t socket = input.byte();
  const std::uint16_t capacity = input.u16();
  const std::vector<Datagram> datagrams = datagrams_of(input);

  FuzzClock clock;
  auto owned = std::make_unique<FuzzDatagrams>(clock);
  FuzzDatagrams& layer = *owned;
  // The frame that tells a mismatch is judged right after it is told.
  const emuboard::KeyMismatch mismatch = [&origin](std::uint8_t station, std::uint64_t frames,
                                                   std::uint8_t version) {
    fuzz::check(station == origin.station(), "a mismatch is told of the frames' own station");
    fuzz::check(
        frames >= emuboard::KEY_MISMATCH_FRAMES && frames == origin.codes_failed_in_a_row + 1,
        "a mismatch is told of frames that failed their seal and nothing else, in a row");
    const bool all_other =
        origin.counts && origin.other_versions_in_a_row + 1 >= emuboard::KEY_MISMATCH_FRAMES;
    fuzz::check(version == (all_other ? origin.version : emuboard::FRAME_VERSION),
                "a mismatch names another version only when the last frames were all of it");
  };
  emuboard::StationLink link(std::move(owned), fuzz_key(), clock, OWN_BOOT, nullptr, mismatch);

  std::size_t next = 0;
  bool reported_here = false;
  std::optional<DeviceClock::Time> first_report_from_afar;
  const auto arrive = [&] {
    if (next == datagrams.size() || layer.receiver() == nullptr) return false;
    const Datagram& datagram = datagrams[next++];
    clock.advance((datagram.flags >> 4) * TIME_STEP);
    if ((datagram.flags & UNREACHABLE) != 0) {
      const bool here = (datagram.flags & FROM_THIS_HOST) != 0;
      reported_here = reported_here || here;
      if (!here && !first_report_from_afar) first_report_from_afar = clock.now();
      layer.receiver()->unreachable(
          datagram.bytes, origin,
          here ? emuboard::ReportSource::this_host : emuboard::ReportSource::afar);
      fuzz::check(origin.take_judgements() == 0, "a returned datagram is not judged");
    } else {
      const std::vector<std::uint8_t>& bytes = datagram.bytes;
      origin.counts = emuboard::of_other_version(bytes) &&
                      bytes.size() > emuboard::FRAME_DESTINATION_OFFSET &&
                      bytes[emuboard::FRAME_SOURCE_OFFSET] == origin.station() &&
                      bytes[emuboard::FRAME_DESTINATION_OFFSET] == OWN_STATION;
      origin.version = origin.counts ? bytes[emuboard::FRAME_VERSION_OFFSET] : 0;
      layer.receiver()->datagram(datagram.bytes, origin);
      fuzz::check(origin.take_judgements() == 1, "every datagram is judged once");
    }
    return true;
  };
  // Between the link's calls the datagrams arrive on its processor, as the host hands them up.
  emuboard::Processor& processor = *link.processor();
  // Each call of the link runs on its processor, the harness waiting meanwhile: datagrams arrive
  // and time moves within calls alone, the same for every run of one input.
  const auto call = [&](auto&& work) {
    return processor.run([&] {
      clock.calling = true;
      const auto result = work();
      clock.calling = false;
      return result;
    });
  };

  int deliveries = 0;
  const bool receiving = (doing & 0x04) != 0;
  if (receiving && (doing & 0x08) != 0) processor.run(arrive);
  if (receiving) {
    const bool listening = call([&] {
      return link.listen(
          socket, capacity, [&](std::uint8_t source, std::span<const std::uint8_t> message) {
            ++deliveries;
            fuzz::check(source < LAN_STATION_COUNT, "a message comes from a station");
            fuzz::check(message.size() <= capacity, "a receive takes at most its capacity");
          });
    });
    fuzz::check(listening, "a receive can be set up on a free socket");
  }

  clock.on_wait = arrive;
  const std::array<std::uint8_t, 3> message{'h', 'i', '\n'};
  const bool sending = (doing & 0x03) == 1;
  const DeviceClock::Duration budget =
      sending ? emuboard::SEND_SCHEDULE.budget : emuboard::ECHO_SCHEDULE.budget;
  const int tries_in_silence = link.path(peer).tries_in_silence(budget);
  const DeviceClock::Time asked = clock.now();
  bool failed = false;
  switch (doing & 0x03) {
    case 1:
      failed =
          call([&] { return link.send(peer, socket, message); }) == emuboard::SendOutcome::no_reply;
      break;
    case 2:
      failed = !call([&] { return link.echo(peer); });
      break;
    default:
      break;
  }
  if (failed && !reported_here && first_report_from_afar) {
    const bool every_try_went =
        layer.requests_sent >= tries_in_silence &&
        clock.now() >= layer.last_request_at + emuboard::UNREACHABLE_SILENCE;
    fuzz::check(every_try_went || clock.now() >= asked + budget,
                "a report from afar never fails a request sooner than silence would");
  }
  while (next < datagrams.size()) processor.run(arrive);
  call([&] {
    link.finish();
    return true;
  });
  fuzz::check(deliveries <= 1, "a receive takes one message");
  if (receiving && deliveries == 0) {
    fuzz::check(call([&] { return link.stop_listening(socket); }), "the receive ends");
  }
  return 0;
}
