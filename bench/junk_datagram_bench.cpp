// What a datagram that is no frame of ours costs the station protocol to judge, by its size:
// junk that begins with the frames' magic and version, small and 8 KB, and for comparison a
// well-formed frame for this station from its claimed station's address whose code is wrong
// (the one kind of datagram that has to cost a code computed). The cheap checks come first, so
// the 8 KB junk is to cost no more than 1.5 times the small one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "emuboard/network/datagrams.h"
#include "emuboard/network/frame.h"
#include "emuboard/network/frame_key.h"
#include "emuboard/network/station_link.h"

namespace {

constexpr std::uint8_t OWN_STATION = 2;
constexpr std::uint8_t SENDER = 1;
constexpr std::size_t SMALL_SIZE = emuboard::FRAME_HEADER_SIZE + emuboard::FRAME_TAG_SIZE;

// A datagram layer that sends nothing and lets the benchmark hand datagrams up itself.
class HandFedDatagrams final : public emuboard::Datagrams {
 public:
  std::uint8_t station() const override { return OWN_STATION; }
  void start(emuboard::DatagramReceiver& receiver) override { receiver_ = &receiver; }
  void stop() override { receiver_ = nullptr; }
  int descriptor() const override { return -1; }  // the benchmark hands its datagrams up itself
  void serve(short) override {}
  bool reaches(std::uint8_t) const override { return true; }
  bool on_this_host(std::uint8_t) const override { return true; }
  void send(std::uint8_t, std::span<const std::uint8_t>) override {}

  emuboard::DatagramReceiver* receiver() const { return receiver_; }

 private:
  emuboard::DatagramReceiver* receiver_ = nullptr;
};

// Every datagram comes from SENDER's address.
class FromSender final : public emuboard::Origin {
 public:
  bool is_station(std::uint8_t station) const override { return station == SENDER; }
  void judged(emuboard::Fate fate) const override { last = fate; }
  mutable emuboard::Fate last = emuboard::Fate::taken;
};

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::mt19937 random(size);
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Random bytes after the magic and the version of a frame.
std::vector<std::uint8_t> junk(std::size_t size) {
  std::vector<std::uint8_t> bytes = random_bytes(size);
  const std::uint32_t magic = emuboard::FRAME_MAGIC;
  for (std::size_t i = 0; i < sizeof magic; ++i) {
    bytes[emuboard::FRAME_MAGIC_OFFSET + i] = static_cast<std::uint8_t>(magic >> (24 - 8 * i));
  }
  bytes[emuboard::FRAME_VERSION_OFFSET] = emuboard::FRAME_VERSION;
  return bytes;
}

// An echo request for this station from SENDER, with a code that is not its code.
std::vector<std::uint8_t> forged_echo_request() {
  const emuboard::FrameHeader header{
      emuboard::FrameKind::echo_request, SENDER, OWN_STATION, 0, 1, 1};
  emuboard::FrameBuffer frame;
  const std::size_t size = emuboard::encode_frame(header, {}, frame);
  std::vector<std::uint8_t> bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size));
  const std::vector<std::uint8_t> code = random_bytes(emuboard::FRAME_TAG_SIZE);
  bytes.insert(bytes.end(), code.begin(), code.end());
  return bytes;
}

void judge(benchmark::State& state, const std::vector<std::uint8_t>& datagram,
           emuboard::Fate expected) {
  auto owned = std::make_unique<HandFedDatagrams>();
  HandFedDatagrams& layer = *owned;
  emuboard::StationLink link(std::move(owned), emuboard::FrameKey::generate());
  const FromSender origin;
  for (auto _ : state) {
    layer.receiver()->datagram(datagram, origin);
    benchmark::ClobberMemory();
  }
  if (origin.last != expected) state.SkipWithError("the datagram was judged otherwise");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(datagram.size()));
}

void BM_JunkDatagram(benchmark::State& state) {
  judge(state, junk(static_cast<std::size_t>(state.range(0))), emuboard::Fate::malformed);
}
BENCHMARK(BM_JunkDatagram)->Arg(SMALL_SIZE)->Arg(emuboard::DATAGRAM_MAX_SIZE);

void BM_FrameWithAWrongCode(benchmark::State& state) {
  judge(state, forged_echo_request(), emuboard::Fate::bad_code);
}
BENCHMARK(BM_FrameWithAWrongCode);

}  // namespace
