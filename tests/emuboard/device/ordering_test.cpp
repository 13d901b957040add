// When commands take effect: a block counts as it stood at its hand-over, commands that need no
// network are answered before the hand-over returns, and a message is deferred, without holding up
// the network, until the program has seen its receive's "waiting" result.
#include <gtest/gtest.h>

#include <vector>

#include "rig.h"

namespace transporter_test {
namespace {

using testing_support::PrintTo;

constexpr std::uint8_t SOCKET = 0xA0;

TEST(transporter_ordering, UnpacedHandOversOfALocalCommandAreAllAnsweredWhenTheWritesEnd) {
  ScriptedLink link;
  Rig rig(link);
  Rig::place(0x000, initialise_block());
  Rig::fill(0x080, 1, RESULT_PENDING);
  for (int write = 0; write < 12; ++write) Rig::write_command_port(0x00);
  // No waiting: nothing of these four commands can land later over another command's result.
  EXPECT_EQ(rig.transporter.commands_accepted(), 4U);
  EXPECT_EQ(rig.transporter.commands_finished(), 4U);
  EXPECT_EQ(rig.memory.read(0x080), STATION);
}

TEST(transporter_ordering, ABlockRunsAsItStoodWhenItWasHandedOver) {
  ScriptedLink link;
  link.set_present({3, 4, 9});
  Rig rig(link);
  link.hold();
  Rig::start(0x000, echo_block(3));
  ASSERT_TRUE(link.wait_for_held_call());
  Rig::start(0x000, echo_block(4));  // queued behind the held echo
  Rig::place(0x000, echo_block(9));  // rewritten after its hand-over
  link.release();
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(link.echoes(), (std::vector<std::uint8_t>{3, 4}));
}

// An echo's or a send's result is written the moment the link decides it, while the
// transporter's thread is still inside the link call, and never again when the call returns.
struct DecidedCase {
  const char* name;
  TestBlock block;
  std::uint8_t result;
};

class transporter_decided_result : public ::testing::TestWithParam<DecidedCase> {};

TEST_P(transporter_decided_result, IsWrittenOnceWhenTheLinkDecidesIt) {
  ScriptedLink link;
  link.set_present({3});
  link.answer_sends(emuboard::SendOutcome::not_listening);
  Rig rig(link);
  link.hold();
  link.decide_before_holding();
  Rig::start(0x000, GetParam().block);
  ASSERT_TRUE(link.wait_for_held_call());
  EXPECT_EQ(Rig::wait_change(0x080), GetParam().result);
  EXPECT_EQ(link.calls_in_progress(), 1);
  EXPECT_FALSE(rig.idle());
  Rig::fill(0x080, 1, 0x42);  // the program reuses its result byte
  link.release();
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(rig.memory.read(0x080), 0x42);
}

INSTANTIATE_TEST_SUITE_P(
    exchanges, transporter_decided_result,
    ::testing::Values(DecidedCase{"echo_present", echo_block(3), RESULT_ECHO_PRESENT},
                      DecidedCase{"echo_absent", echo_block(4), emuboard::RESULT_ECHO_ABSENT},
                      DecidedCase{"send", send_block(SOCKET, 3, 0x100, 8), RESULT_NOT_LISTENING}),
    CaseName{});

class transporter_early_message : public ::testing::Test {
 protected:
  // Sets up a receive as a program would, short of looking at its result.
  void set_up_receive() {
    Rig::start(0x000, receive_block(SOCKET, 0x100, 16));
    ASSERT_TRUE(eventually([&] {
      const std::vector<std::uint8_t> listens = link_.listens();
      return rig_.memory.read(0x080) == RESULT_WAITING && !listens.empty() &&
             listens.back() == SOCKET;
    }));
  }
  // Delivers a message the way the network thread does; it must come back at once.
  void deliver_message() {
    const emuboard::NetworkLink::Delivery deliver = link_.delivery(SOCKET);
    deliver(7, pattern(8));
  }
  void expect_delivered() {
    EXPECT_EQ(rig_.memory.read(0x080), RESULT_RECEIVED);
    EXPECT_EQ(rig_.memory.read(0x081), 7);
    EXPECT_EQ(Rig::read(0x100, 8), pattern(8));
    EXPECT_EQ(rig_.transporter.messages_delivered(), 1U);
  }

  ScriptedLink link_;
  Rig rig_{link_};
};

TEST_F(transporter_early_message, IsHeldUntilTheProgramHasSeenTheReceiveWaiting) {
  set_up_receive();
  deliver_message();
  EXPECT_EQ(rig_.transporter.messages_deferred(), 1U);
  EXPECT_EQ(rig_.memory.read(0x080), RESULT_WAITING) << "the set-up's own answer still shows";
  EXPECT_EQ(rig_.transporter.messages_delivered(), 0U);

  EXPECT_EQ(Rig::read_byte(0x080), RESULT_WAITING);  // the program's first look
  expect_delivered();
}

TEST_F(transporter_early_message, IsWrittenAtOnceOnceTheProgramHasLooked) {
  set_up_receive();
  EXPECT_EQ(Rig::read_byte(0x080), RESULT_WAITING);
  deliver_message();
  EXPECT_EQ(rig_.transporter.messages_deferred(), 0U);
  expect_delivered();
}

TEST_F(transporter_early_message, IsDeliveredAnywayWhenTheProgramNeverLooks) {
  set_up_receive();
  deliver_message();
  rig_.clock.advance(emuboard::WAITING_RESULT_LOOK);
  ASSERT_TRUE(eventually([&] { return rig_.memory.read(0x080) == RESULT_RECEIVED; }));
  expect_delivered();
}

TEST_F(transporter_early_message, IsDroppedWhenTheReceiveEndsMeanwhile) {
  set_up_receive();
  deliver_message();
  ASSERT_EQ(Rig::run(0x010, end_receive_block(SOCKET)), emuboard::RESULT_ENDED);
  EXPECT_EQ(rig_.memory.read(0x080), RESULT_WAITING);
  rig_.clock.advance(emuboard::WAITING_RESULT_LOOK);
  EXPECT_EQ(Rig::read_byte(0x080), RESULT_WAITING);
  EXPECT_EQ(rig_.transporter.messages_delivered(), 0U);
}

}  // namespace
}  // namespace transporter_test
