// The network link on loopback: the Test Station's echo sweep over all 64 station numbers with
// two stations present (goal: well under 200 ms), single echoes, and one message round trip
// between two links (a send and its reply). Each link is called on its own processor, as its
// board's transporter calls it: the benchmark's loop runs there.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "emuboard/device/processor.h"

#include "emuboard/network/frame_key.h"
#include "emuboard/network/station_link.h"
#include "emuboard/network/udp_datagrams.h"
#include "support/port_range.h"

namespace {

constexpr std::uint8_t GOOD_STATION = 0;
constexpr std::uint8_t TEST_STATION = 1;
constexpr std::uint8_t ABSENT_STATION = 40;
constexpr std::uint8_t SOCKET = 0xA0;
constexpr std::size_t MESSAGE_SIZE = 256;

// A second from now, on the board's clock: the longest a reply may take.
emuboard::DeviceClock::Time processor_deadline() {
  return emuboard::real_clock().now() + std::chrono::seconds(1);
}

// The links of one benchmark, on station ports that no test running beside it uses.
class Stations {
 public:
  std::unique_ptr<emuboard::StationLink> link(std::uint8_t station) const {
    emuboard::UdpSettings settings;
    settings.station = station;
    settings.network = emuboard::StationTable::loopback(ports_.base());
    return std::make_unique<emuboard::StationLink>(
        std::make_unique<emuboard::UdpDatagrams>(settings), key_);
  }

 private:
  testing_support::PortRange ports_;
  emuboard::FrameKey key_ = emuboard::FrameKey::generate();
};

// Runs the benchmark's loop on the link's processor.
template <class Loop>
void on_processor(emuboard::StationLink& link, Loop loop) {
  link.processor()->run(loop);
}

void BM_EchoSweepOfAllStationsWithTwoPresent(benchmark::State& state) {
  const Stations ports;
  const auto good = ports.link(GOOD_STATION);
  const auto test = ports.link(TEST_STATION);
  on_processor(*test, [&] {
    for (auto _ : state) {
      int present = 0;
      for (int station = 0; station < LAN_STATION_COUNT; ++station) {
        present += test->echo(static_cast<std::uint8_t>(station)) ? 1 : 0;
      }
      if (present != 2) {
        state.SkipWithError("the sweep did not find exactly the two stations present");
        break;
      }
    }
  });
}
BENCHMARK(BM_EchoSweepOfAllStationsWithTwoPresent)->Unit(benchmark::kMillisecond);

void BM_EchoOfOneStation(benchmark::State& state) {
  const bool present = state.range(0) != 0;
  const Stations ports;
  const auto good = ports.link(GOOD_STATION);
  const auto test = ports.link(TEST_STATION);
  const std::uint8_t station = present ? GOOD_STATION : ABSENT_STATION;
  on_processor(*test, [&] {
    for (auto _ : state) {
      if (test->echo(station) != present) {
        state.SkipWithError("the echo gave the wrong answer");
        break;
      }
    }
  });
  state.SetLabel(present ? "present" : "absent");
}
BENCHMARK(BM_EchoOfOneStation)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The Good Station's side of a message round trip, on its own processor: each message taken
// is answered with a reply of the same size, and the next receive set up, as its program does.
class Answering final : public emuboard::Processor::Part {
 public:
  explicit Answering(emuboard::StationLink& good) : good_(good) {
    good_.processor()->run([this] {
      listen();
      good_.processor()->attach(*this);
    });
  }
  ~Answering() {
    good_.processor()->run([this] { good_.processor()->detach(*this); });
  }
  Answering(const Answering&) = delete;
  Answering& operator=(const Answering&) = delete;

  int descriptor() const override { return -1; }
  emuboard::DeviceClock::Time deadline() const override {
    return taken_ ? emuboard::DeviceClock::Time::min() : emuboard::DeviceClock::NEVER;
  }
  void serve(short) override {
    if (!taken_) return;
    taken_ = false;
    listen();
    if (good_.send(from_, SOCKET, reply_) != emuboard::SendOutcome::accepted) ++failures_;
  }
  int failures() const {
    return good_.processor()->run([this] { return failures_; });
  }

 private:
  void listen() {
    good_.listen(SOCKET, MESSAGE_SIZE, [this](std::uint8_t from, std::span<const std::uint8_t>) {
      from_ = from;
      taken_ = true;
    });
  }

  emuboard::StationLink& good_;
  const std::vector<std::uint8_t> reply_ = std::vector<std::uint8_t>(MESSAGE_SIZE, 'G');
  bool taken_ = false;
  std::uint8_t from_ = 0;
  int failures_ = 0;
};

// The test message to the Good Station and its reply, each through a pending receive, each side
// on its own processor.
void BM_MessageRoundTrip(benchmark::State& state) {
  const Stations ports;
  const auto good = ports.link(GOOD_STATION);
  const auto test = ports.link(TEST_STATION);
  const Answering answering(*good);
  const std::vector<std::uint8_t> message(MESSAGE_SIZE, 'T');
  emuboard::Processor& processor = *test->processor();
  on_processor(*test, [&] {
    for (auto _ : state) {
      bool replied = false;
      test->listen(SOCKET, MESSAGE_SIZE,
                   [&](std::uint8_t, std::span<const std::uint8_t>) { replied = true; });
      const emuboard::SendOutcome sent = test->send(GOOD_STATION, SOCKET, message);
      if (sent != emuboard::SendOutcome::accepted ||
          !processor.serve_until([&] { return replied; }, processor_deadline())) {
        state.SkipWithError("a message or its reply was not accepted");
        break;
      }
    }
  });
  if (answering.failures() != 0) state.SkipWithError("a reply was not accepted");
}
BENCHMARK(BM_MessageRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
