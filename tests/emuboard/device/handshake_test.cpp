// The hand-over of command addresses through the command port, the garbage a program can write
// there, and the transporter's thread.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emuboard/device/result_codes.h"
#include "loopback_link.h"
#include "rig.h"

namespace transporter_test {
namespace {

using testing_support::PrintTo;

constexpr std::uint8_t MARKER = 0x5A;

struct Counters {
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
  std::uint64_t lost = 0;
  std::uint64_t discarded = 0;
};

Counters counters_of(const emuboard::Transporter& transporter) {
  return Counters{transporter.commands_accepted(), transporter.commands_dropped(),
                  transporter.bytes_lost(), transporter.partial_addresses_discarded()};
}

void expect_counters(const Counters& actual, const Counters& expected) {
  EXPECT_EQ(actual.accepted, expected.accepted);
  EXPECT_EQ(actual.dropped, expected.dropped);
  EXPECT_EQ(actual.lost, expected.lost);
  EXPECT_EQ(actual.discarded, expected.discarded);
}

void write_unpaced(std::initializer_list<std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) Rig::write_command_port(byte);
}

// Garbage on the command port or in a block, a check of its traces in board memory, and the
// transporter's counts of it (a stray partial address is only found stale when the next byte
// comes, so the counts are taken after the proper commands that follow).
struct GarbageCase {
  std::string name;
  std::function<void()> garbage;
  Counters expected;
  std::function<void()> check = [] {};
  emuboard::DeviceClock::Duration pause{0};  // device time that passes after the garbage
};

constexpr std::uint64_t PROPER_COMMANDS = 3;  // run after the garbage of each case

class transporter_garbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(transporter_garbage, IsDroppedOrAnsweredAndTheNextProperCommandWorks) {
  const GarbageCase& garbage = GetParam();
  LoopbackLink link(STATION);
  Rig rig(link);
  Rig::fill(0x07F, 3, MARKER);
  garbage.garbage();
  rig.clock.advance(garbage.pause);
  ASSERT_TRUE(rig.wait_idle());
  garbage.check();

  EXPECT_EQ(Rig::run(0x000, initialise_block()), STATION);
  EXPECT_EQ(Rig::run(0x010, end_receive_block(0x01)), emuboard::RESULT_NOTHING_TO_END);
  EXPECT_EQ(Rig::run(0x000, echo_block(STATION)), RESULT_ECHO_PRESENT);
  EXPECT_TRUE(Rig::status_ready());
  Counters expected = garbage.expected;
  expected.accepted += PROPER_COMMANDS;
  expect_counters(counters_of(rig.transporter), expected);
}

void expect_marker_at_0x080() { EXPECT_EQ(Rig::read_byte(0x080), MARKER); }

void unpaced_zeros_with(const TestBlock& block, int writes) {
  Rig::place(0x000, block);
  for (int write = 0; write < writes; ++write) Rig::write_command_port(0x00);
}

constexpr emuboard::DeviceClock::Duration STRAY_PAUSE = emuboard::PARTIAL_ADDRESS_LIFETIME * 3 / 2;

TestBlock result_at(TestBlock block, std::uint32_t result) {
  block.result = result;
  return block;
}

INSTANTIATE_TEST_SUITE_P(
    table, transporter_garbage,
    ::testing::Values(
        // The Test Station's interrupt check: twelve writes of 0 with no look at the ready bit.
        GarbageCase{"TwelveUnpacedZerosAreFourAddressesAllTaken",
                    [] { unpaced_zeros_with(initialise_block(), 12); },
                    {4, 0, 0, 0},
                    [] { EXPECT_EQ(Rig::read_byte(0x080), STATION); }},
        GarbageCase{"TwelveUnpacedZerosOnAGarbageBlock",
                    [] { unpaced_zeros_with(TestBlock{.command = 0x77}, 12); },
                    {4, 0, 0, 0},
                    [] { EXPECT_EQ(Rig::read_byte(0x080), emuboard::RESULT_BAD_COMMAND); }},
        GarbageCase{"AddressAbove24BitMemory",
                    [] {
                      write_unpaced({0x01, 0x00, 0x00});
                    },
                    {0, 1, 0, 0},
                    expect_marker_at_0x080},
        GarbageCase{"BlockRunningPastTheEnd",
                    [] {
                      write_unpaced({0x00, 0x0F, 0xF5});
                    },
                    {0, 1, 0, 0},
                    expect_marker_at_0x080},
        GarbageCase{"BlockBeyondMemory",
                    [] {
                      write_unpaced({0x00, 0x10, 0x00});
                    },
                    {0, 1, 0, 0},
                    expect_marker_at_0x080},
        // 0x1080 and 0x010080 would both land on 0x080 if the address were wrapped.
        GarbageCase{"ResultAddressPastTheEnd",
                    [] { Rig::start(0x000, result_at(initialise_block(), 0x001080)); },
                    {1, 1, 0, 0},
                    expect_marker_at_0x080},
        GarbageCase{"ResultAddressAbove24BitMemory",
                    [] { Rig::start(0x000, result_at(initialise_block(), 0x010080)); },
                    {1, 1, 0, 0},
                    expect_marker_at_0x080},
        GarbageCase{"UnknownCommand",
                    [] { Rig::start(0x000, TestBlock{.command = 0x77}); },
                    {1, 0, 0, 0},
                    [] { EXPECT_EQ(Rig::read_byte(0x080), emuboard::RESULT_BAD_COMMAND); }},
        // A stray byte left alone is forgotten when the next address starts: 0x05 0x00 0x00
        // would be dropped, and the address after it shifted by one byte.
        GarbageCase{"StrayByteThenAPause",
                    [] { write_unpaced({0x05}); },
                    {0, 0, 0, 1},
                    expect_marker_at_0x080,
                    STRAY_PAUSE},
        GarbageCase{"TwoStrayBytesThenAPause",
                    [] {
                      write_unpaced({0x00, 0x07});
                    },
                    {0, 0, 0, 1},
                    expect_marker_at_0x080,
                    STRAY_PAUSE}),
    CaseName());

TEST(transporter_handshake, AFullQueueClearsTheReadyBitAndLosesTheNextByte) {
  ScriptedLink link;
  link.set_present({STATION});
  Rig rig(link);
  TestBlock version = version_block();
  version.result = 0x0A0;
  Rig::place(0x020, version);
  link.hold();
  Rig::start(0x000, echo_block(STATION));
  ASSERT_TRUE(link.wait_for_held_call());  // the thread is busy with the echo

  for (std::size_t queued = 0; queued < emuboard::COMMAND_QUEUE_SIZE; ++queued) {
    EXPECT_TRUE(Rig::status_ready());
    write_unpaced({0x00, 0x00, 0x20});
  }
  EXPECT_FALSE(Rig::status_ready());
  write_unpaced({0x00});
  EXPECT_EQ(rig.transporter.bytes_lost(), 1U);
  EXPECT_EQ(rig.transporter.commands_accepted(), emuboard::COMMAND_QUEUE_SIZE + 1);

  link.release();
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_TRUE(Rig::status_ready());
  EXPECT_EQ(Rig::read_byte(0x080), RESULT_ECHO_PRESENT);
  EXPECT_EQ(Rig::read_byte(0x0A0), emuboard::TRANSPORTER_VERSION);
  EXPECT_EQ(rig.transporter.commands_finished(), emuboard::COMMAND_QUEUE_SIZE + 1);
  EXPECT_EQ(Rig::run(0x000, initialise_block()), STATION);
  EXPECT_EQ(rig.transporter.commands_dropped(), 0U);
}

TEST(transporter_handshake, BytesOfAnAddressWithinItsLifetimeStayTogether) {
  LoopbackLink link(STATION);
  Rig rig(link);
  Rig::place(0x130, version_block());
  Rig::fill(0x080, 1, RESULT_PENDING);
  write_unpaced({0x00});
  rig.clock.advance(emuboard::PARTIAL_ADDRESS_LIFETIME / 2);
  write_unpaced({0x01});
  rig.clock.advance(emuboard::PARTIAL_ADDRESS_LIFETIME / 2);
  write_unpaced({0x30});
  EXPECT_EQ(Rig::wait_change(0x080), emuboard::TRANSPORTER_VERSION);
  EXPECT_EQ(rig.transporter.partial_addresses_discarded(), 0U);
}

// Random blocks at random places, handed over whole or in pieces, as fast as the transporter
// takes them: it answers or drops each, and afterwards still works.
TEST(transporter_garbage, SurvivesARandomStreamOfBlocksAndAddresses) {
  LoopbackLink link(STATION);
  Rig rig(link);
  std::mt19937 random(20240611);
  const auto below = [&](std::uint32_t limit) {
    return std::uniform_int_distribution<std::uint32_t>(0, limit - 1)(random);
  };
  const std::vector<std::uint8_t> codes = {LAN_CMD_ECHO,       LAN_CMD_VERSION, LAN_CMD_END_RECEIVE,
                                           LAN_CMD_INITIALISE, LAN_CMD_SEND,    LAN_CMD_RECEIVE};
  constexpr int ROUNDS = 400;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto block_at = static_cast<std::uint16_t>(below(0x1000 - 12));
    std::array<std::uint8_t, sizeof(CommandBlock)> block{};
    for (std::uint8_t& byte : block) byte = static_cast<std::uint8_t>(below(256));
    if (below(4) != 0) block[0] = codes[below(static_cast<std::uint32_t>(codes.size()))];
    if (below(2) != 0) block[1] = block[5] = 0;  // mostly addresses inside board memory
    if (below(2) != 0) block[11] = STATION;      // sends to itself reach its receives
    Rig::write(block_at, block);
    switch (below(3)) {
      case 0:
        Rig::hand_over(block_at);
        break;
      case 1:
        Rig::hand_over(below(1U << 24));
        break;
      default:
        for (std::uint32_t piece = below(3) + 1; piece > 0; --piece) {
          Rig::write_command_port(static_cast<std::uint8_t>(below(256)));
        }
        break;
    }
  }
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_GT(rig.transporter.commands_accepted(), 0U);
  // Whatever partial address the stream left behind is forgotten by now.
  rig.clock.advance(emuboard::PARTIAL_ADDRESS_LIFETIME * 3 / 2);
  EXPECT_EQ(Rig::run(0x000, initialise_block()), STATION);
  EXPECT_EQ(Rig::run(0x000, version_block()), emuboard::TRANSPORTER_VERSION);
}

// ---- the thread ------------------------------------------------------------------------------

// The blocked-signal mask of each thread of this process that is named `name`.
std::vector<std::uint64_t> blocked_signals_of_threads(const std::string& name) {
  std::vector<std::uint64_t> masks;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    if (!std::getline(comm, thread_name) || thread_name != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0) masks.push_back(std::stoull(line.substr(7), nullptr, 16));
    }
  }
  return masks;
}

bool in_mask(std::uint64_t mask, int signal) { return ((mask >> (signal - 1)) & 1U) != 0; }

TEST(transporter_thread, BlocksEverySignalSoTheTimerReachesOnlyTheMainThread) {
  LoopbackLink link(STATION);
  Rig rig(link);
  const std::vector<std::uint64_t> masks = blocked_signals_of_threads("board");
  ASSERT_EQ(masks.size(), 1U);
  for (const int signal : {SIGALRM, SIGUSR1, SIGINT, SIGTERM, SIGCHLD}) {
    EXPECT_TRUE(in_mask(masks[0], signal)) << signal;
  }
  sigset_t own;
  pthread_sigmask(SIG_BLOCK, nullptr, &own);
  EXPECT_EQ(sigismember(&own, SIGALRM), 0) << "the creating thread's mask is back as it was";
}

// Takes the transporter down while its thread is in a link call, which ends only when a helper
// releases it once the take-down has begun (a link call is bounded in time).
void destroy_during_a_held_call(ScriptedLink& link, std::unique_ptr<Rig>& rig) {
  // The held call is let go only once the destruction has told the transporter to stop, so
  // whatever it takes up next is what a stopping transporter does.
  const emuboard::Transporter& transporter = rig->transporter;
  std::thread releaser([&] {
    if (eventually([&] { return transporter.stopping(); })) link.release();
  });
  rig.reset();
  releaser.join();
}

TEST(transporter_thread, DestructionWaitsOutALinkCallInProgress) {
  ScriptedLink link;
  link.hold();
  auto rig = std::make_unique<Rig>(link);
  Rig::start(0x000, send_block(0xA0, 0, 0x100, 4));
  ASSERT_TRUE(link.wait_for_held_call());
  destroy_during_a_held_call(link, rig);
  EXPECT_EQ(link.calls_in_progress(), 0);
  EXPECT_EQ(link.sends().size(), 1U);
}

TEST(transporter_thread, DestructionLeavesQueuedCommandsUndone) {
  ScriptedLink link;
  link.hold();
  auto rig = std::make_unique<Rig>(link);
  Rig::start(0x000, send_block(0xA0, 0, 0x100, 4));
  ASSERT_TRUE(link.wait_for_held_call());
  for (int queued = 0; queued < 3; ++queued) Rig::hand_over(0x000);
  destroy_during_a_held_call(link, rig);
  EXPECT_EQ(link.sends().size(), 1U);
}

}  // namespace
}  // namespace transporter_test
