// The network link on loopback: the Test Station's echo sweep over all 64 station numbers with
// two stations present (goal: well under 200 ms), single echoes, and one message round trip
// between two links (a send and its reply).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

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

void BM_EchoSweepOfAllStationsWithTwoPresent(benchmark::State& state) {
  const Stations ports;
  const auto good = ports.link(GOOD_STATION);
  const auto test = ports.link(TEST_STATION);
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
}
BENCHMARK(BM_EchoSweepOfAllStationsWithTwoPresent)->Unit(benchmark::kMillisecond);

void BM_EchoOfOneStation(benchmark::State& state) {
  const bool present = state.range(0) != 0;
  const Stations ports;
  const auto good = ports.link(GOOD_STATION);
  const auto test = ports.link(TEST_STATION);
  const std::uint8_t station = present ? GOOD_STATION : ABSENT_STATION;
  for (auto _ : state) {
    if (test->echo(station) != present) {
      state.SkipWithError("the echo gave the wrong answer");
      break;
    }
  }
  state.SetLabel(present ? "present" : "absent");
}
BENCHMARK(BM_EchoOfOneStation)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The test message to the Good Station and its reply, each through a pending receive.
void BM_MessageRoundTrip(benchmark::State& state) {
  const Stations ports;
  const auto good = ports.link(GOOD_STATION);
  const auto test = ports.link(TEST_STATION);
  const std::vector<std::uint8_t> message(MESSAGE_SIZE, 'T');
  const auto ignore = [](std::uint8_t, std::span<const std::uint8_t> data) {
    benchmark::DoNotOptimize(data.data());
  };
  for (auto _ : state) {
    good->listen(SOCKET, MESSAGE_SIZE, ignore);
    const emuboard::SendOutcome sent = test->send(GOOD_STATION, SOCKET, message);
    test->listen(SOCKET, MESSAGE_SIZE, ignore);
    const emuboard::SendOutcome replied = good->send(TEST_STATION, SOCKET, message);
    if (sent != emuboard::SendOutcome::accepted || replied != emuboard::SendOutcome::accepted) {
      state.SkipWithError("a message was not accepted");
      break;
    }
  }
}
BENCHMARK(BM_MessageRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
