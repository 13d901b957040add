// What a datagram that is no frame of ours costs the station protocol to judge, by its size:
// junk that begins with the frames' magic and version, small and 8 KB, and for comparison a
// well-formed frame for this station from its claimed station's address that does not open
// (the one kind of datagram that has to cost a seal opened). The cheap checks come first, so
// the 8 KB junk is to cost no more than 1.5 times the small one.
//
// Beside them, what the seal costs a frame: sealed by its sender and opened by its receiver,
// with no data (an echo), a message's 256 bytes and a whole data area, against the code the
// frames carried before they were sealed (HMAC-SHA-512-256 of header and data under the key,
// made by the sender and checked by the receiver). The counter "ratio" is the seal's time over
// the code's, the median of rounds of both measured in turn in this run; it is to be at most
// 1.3.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "emuboard/network/datagrams.h"
#include "emuboard/network/frame.h"
#include "emuboard/network/frame_key.h"
#include "emuboard/network/frame_seal.h"
#include "emuboard/network/station_link.h"

namespace {

constexpr std::uint8_t OWN_STATION = 2;
constexpr std::uint8_t SENDER = 1;
constexpr std::size_t SMALL_SIZE = emuboard::FRAME_DATA_OFFSET + emuboard::FRAME_TAG_SIZE;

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

// An echo request for this station from SENDER, with a nonce and tag that are not its seal's.
std::vector<std::uint8_t> forged_echo_request() {
  const emuboard::FrameHeader header{
      emuboard::FrameKind::echo_request, SENDER, OWN_STATION, 0, 1, 1};
  emuboard::FrameBuffer frame;
  const std::size_t size = emuboard::encode_frame(header, {}, frame);
  std::vector<std::uint8_t> bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size));
  const std::vector<std::uint8_t> seal = random_bytes(emuboard::FRAME_SEAL_SIZE);
  std::copy(seal.begin(), seal.end() - emuboard::FRAME_TAG_SIZE,
            bytes.begin() + emuboard::FRAME_NONCE_OFFSET);
  bytes.insert(bytes.end(), seal.end() - emuboard::FRAME_TAG_SIZE, seal.end());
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

// The code of the frames before the seal, from the key's state taken in once: made over header
// and data by the sender, made again and compared by the receiver.
class HmacCode {
 public:
  explicit HmacCode(const emuboard::FrameKey& key) {
    ::crypto_auth_hmacsha512256_init(&keyed_, key.bytes().data(), key.bytes().size());
  }
  // Over the header and the data, as the frames before had them one after the other.
  void make(std::span<const std::uint8_t> header, std::span<const std::uint8_t> data,
            std::uint8_t* code) const {
    crypto_auth_hmacsha512_state state = keyed_;
    ::crypto_auth_hmacsha512256_update(&state, header.data(), header.size());
    ::crypto_auth_hmacsha512256_update(&state, data.data(), data.size());
    ::crypto_auth_hmacsha512256_final(&state, code);
  }
  bool check(std::span<const std::uint8_t> header, std::span<const std::uint8_t> data,
             const std::uint8_t* code) const {
    std::array<std::uint8_t, crypto_auth_hmacsha512256_BYTES> expected{};
    make(header, data, expected.data());
    return ::crypto_verify_32(expected.data(), code) == 0;
  }

 private:
  crypto_auth_hmacsha512_state keyed_{};
};

// One frame with `size` bytes of data, each way: sealed and opened, or coded and checked.
class FrameCrypto {
 public:
  explicit FrameCrypto(std::size_t size)
      : key_(emuboard::FrameKey::generate()), seal_(key_), code_(key_), data_(random_bytes(size)) {
    header_ = emuboard::FrameHeader{emuboard::FrameKind::data, SENDER, OWN_STATION, 0xA0, 1, 1};
  }
  bool seal_and_open() {
    const std::size_t size = seal_.seal(frame_, emuboard::encode_frame(header_, data_, frame_));
    return seal_.open(std::span(frame_.data(), size), opened_);
  }
  bool code_and_check() {
    const std::size_t size = emuboard::encode_frame(header_, data_, frame_);
    const std::span<const std::uint8_t> header(frame_.data(), emuboard::FRAME_HEADER_SIZE);
    const std::span<const std::uint8_t> data(frame_.data() + emuboard::FRAME_DATA_OFFSET,
                                             size - emuboard::FRAME_DATA_OFFSET);
    code_.make(header, data, code_bytes_.data());
    return code_.check(header, data, code_bytes_.data());
  }

 private:
  const emuboard::FrameKey key_;
  const emuboard::FrameSeal seal_;
  const HmacCode code_;
  const std::vector<std::uint8_t> data_;
  emuboard::FrameHeader header_;
  emuboard::FrameBuffer frame_{};
  std::array<std::uint8_t, crypto_auth_hmacsha512256_BYTES> code_bytes_{};
  std::array<std::uint8_t, emuboard::FRAME_MAX_DATA> opened_{};
};

// The seal's time over the code's, the median of rounds in which each does the same frames.
double seal_over_code(FrameCrypto& frames) {
  constexpr int ROUNDS = 15;
  constexpr int FRAMES = 2000;
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (int round = 0; round < ROUNDS; ++round) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < FRAMES; ++i) benchmark::DoNotOptimize(frames.code_and_check());
    const Clock::time_point coded = Clock::now();
    for (int i = 0; i < FRAMES; ++i) benchmark::DoNotOptimize(frames.seal_and_open());
    const Clock::time_point sealed = Clock::now();
    ratios.push_back(std::chrono::duration<double>(sealed - coded).count() /
                     std::chrono::duration<double>(coded - start).count());
  }
  std::nth_element(ratios.begin(), ratios.begin() + ROUNDS / 2, ratios.end());
  return ratios[ROUNDS / 2];
}

void BM_SealAndOpenAFrame(benchmark::State& state) {
  FrameCrypto frames(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!frames.seal_and_open()) state.SkipWithError("a sealed frame did not open");
  }
  state.counters["ratio"] = seal_over_code(frames);
}
BENCHMARK(BM_SealAndOpenAFrame)->Arg(0)->Arg(256)->Arg(emuboard::FRAME_MAX_DATA);

void BM_CodeAndCheckAFrameAsBefore(benchmark::State& state) {
  FrameCrypto frames(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!frames.code_and_check()) state.SkipWithError("a frame's code was wrong");
  }
}
BENCHMARK(BM_CodeAndCheckAFrameAsBefore)->Arg(0)->Arg(256)->Arg(emuboard::FRAME_MAX_DATA);

}  // namespace
