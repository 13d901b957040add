// Each command and its result, through the board's ports; and what the commands that reach the
// network ask of the link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emuboard/device/result_codes.h"
#include "loopback_link.h"
#include "rig.h"

namespace transporter_test {
namespace {

using testing_support::PrintTo;

using emuboard::SendOutcome;

// Filled into the bytes around a result before a command runs. A stray write shows only if it
// stores a different value, so this should stay unlike the results in the table.
constexpr std::uint8_t MARKER = 0x5A;
// Valid as a station number, but nothing answers for it on the loopback link: an echo finds it
// absent and a send gets no reply.
constexpr std::uint8_t OTHER_STATION = STATION + 1;
constexpr std::uint8_t SOCKET = 0xA0;
constexpr std::uint8_t UNREACHABLE = 40;  // no address on the network

// Takes the block by value, so the change stays in the copy that is returned. It serves the cases
// that put the result near the end of board memory.
TestBlock with_result(TestBlock block, std::uint32_t result) {
  block.result = result;
  return block;
}

// Only the code is set; the other fields keep their defaults, including a result address where the
// refusal can be read.
TestBlock unknown(std::uint8_t code) { return TestBlock{.command = code}; }

struct CommandCase {
  std::string name;
  TestBlock block;
  std::uint8_t expected;
  // Where in board memory the block is placed. At the highest place used, 0xFF4, its 12 bytes end
  // exactly at 0xFFF.
  std::uint16_t block_at = 0x000;
};

// Suites are named transporter_* throughout, so that `ctest -R transporter` selects them.
class transporter_commands : public ::testing::TestWithParam<CommandCase> {};

// The result byte and its two neighbours are filled first, so a result written wider than one
// byte, or one place off, changes a marker. This needs a result address from 0x001 to 0xFFE, or a
// neighbour would fall outside board memory.
TEST_P(transporter_commands, AnswerWithTheirResultAndWriteOnlyTheResultByte) {
  const CommandCase& command = GetParam();
  LoopbackLink link(STATION);
  Rig rig(link);
  const auto result_at = static_cast<std::uint16_t>(command.block.result);
  Rig::fill(static_cast<std::uint16_t>(result_at - 1), 3, MARKER);

  EXPECT_EQ(Rig::run(command.block_at, command.block), command.expected);
  EXPECT_EQ(Rig::read_byte(static_cast<std::uint16_t>(result_at - 1)), MARKER);
  EXPECT_EQ(Rig::read_byte(static_cast<std::uint16_t>(result_at + 1)), MARKER);
  ASSERT_TRUE(rig.wait_idle());
  // A refused command still counts as taken: bad codes, stations, lengths and ranges are answered
  // through the result byte, not dropped.
  EXPECT_EQ(rig.transporter.commands_dropped(), 0U);
}

// Limits are tried from both sides. Memory ends at 0x1000, so 3840 bytes from 0x100 just fit,
// while 0xF00 + 0x101 and 0xF80 + 0x81 come to 0x1001, one too far. The 3841-byte cases start at
// 0x000, where they would fit in memory, so only their length can refuse them. 0x010100 cut to 16
// bits would be the valid 0x0100, so it must be refused, not wrapped. A receive needs four result
// bytes: 0xFFC holds them, 0xFFD does not.
INSTANTIATE_TEST_SUITE_P(
    table, transporter_commands,
    ::testing::Values(
        CommandCase{"InitialiseGivesTheStation", initialise_block(), STATION},
        CommandCase{"Version", version_block(), emuboard::TRANSPORTER_VERSION},
        CommandCase{"EchoOfItsOwnStation", echo_block(STATION), RESULT_ECHO_PRESENT},
        CommandCase{"EchoOfAnAbsentStation", echo_block(OTHER_STATION),
                    emuboard::RESULT_ECHO_ABSENT},
        CommandCase{"EchoOfNoStationNumber", echo_block(64), emuboard::RESULT_ECHO_ABSENT},
        CommandCase{"SendToItselfWithNoReceive", send_block(SOCKET, STATION, 0x100, 16),
                    RESULT_NOT_LISTENING},
        CommandCase{"SendToAnAbsentStation", send_block(SOCKET, OTHER_STATION, 0x100, 16),
                    RESULT_NO_REPLY},
        CommandCase{"EmptySend", send_block(SOCKET, OTHER_STATION, 0x100, 0), RESULT_NO_REPLY},
        CommandCase{"SendOfTheWholeDataArea", send_block(SOCKET, OTHER_STATION, 0x100, 3840),
                    RESULT_NO_REPLY},
        CommandCase{"SendToNoStationNumber", send_block(SOCKET, 64, 0x100, 16),
                    emuboard::RESULT_BAD_STATION},
        CommandCase{"SendLongerThanTheDataArea", send_block(SOCKET, OTHER_STATION, 0x000, 3841),
                    emuboard::RESULT_TOO_LONG},
        CommandCase{"SendRunningPastTheEnd", send_block(SOCKET, OTHER_STATION, 0xF00, 0x101),
                    emuboard::RESULT_BAD_RANGE},
        CommandCase{"SendFromAbove24BitMemory", send_block(SOCKET, OTHER_STATION, 0x010100, 1),
                    emuboard::RESULT_BAD_RANGE},
        CommandCase{"ReceiveSetUp", receive_block(SOCKET, 0x100, 256), RESULT_WAITING},
        CommandCase{"ReceiveWithItsResultAreaAtTheEnd",
                    with_result(receive_block(SOCKET, 0x100, 256), 0xFFC), RESULT_WAITING},
        CommandCase{"ReceiveWhoseResultAreaRunsPastTheEnd",
                    with_result(receive_block(SOCKET, 0x100, 256), 0xFFD),
                    emuboard::RESULT_BAD_RANGE},
        CommandCase{"ReceiveLargerThanTheDataArea", receive_block(SOCKET, 0x000, 3841),
                    emuboard::RESULT_TOO_LONG},
        CommandCase{"ReceiveRunningPastTheEnd", receive_block(SOCKET, 0xF80, 0x81),
                    emuboard::RESULT_BAD_RANGE},
        CommandCase{"ReceiveAbove24BitMemory", receive_block(SOCKET, 0x020100, 1),
                    emuboard::RESULT_BAD_RANGE},
        CommandCase{"EndReceiveWithNonePending", end_receive_block(SOCKET),
                    emuboard::RESULT_NOTHING_TO_END, 0x010},
        CommandCase{"UnknownCode00", unknown(0x00), emuboard::RESULT_BAD_COMMAND},
        CommandCase{"UnknownCode01", unknown(0x01), emuboard::RESULT_BAD_COMMAND},
        CommandCase{"UnknownCode04", unknown(0x04), emuboard::RESULT_BAD_COMMAND},
        CommandCase{"UnknownCode80", unknown(0x80), emuboard::RESULT_BAD_COMMAND},
        CommandCase{"UnknownCodeFF", unknown(0xFF), emuboard::RESULT_BAD_COMMAND},
        CommandCase{"BlockInTheLastPlaceThatHoldsIt", initialise_block(), STATION, 0xFF4},
        CommandCase{"ResultInTheLastByte", with_result(version_block(), 0xFFE),
                    emuboard::TRANSPORTER_VERSION, 0x020}),
    CaseName());

// ---- what reaches the link ------------------------------------------------------------------

struct SendVerdictCase {
  std::string name;
  // What the scripted link answers to the send; `expected` is the result byte the program must
  // then see.
  SendOutcome outcome;
  std::uint8_t expected;
};

class transporter_link_sends : public ::testing::TestWithParam<SendVerdictCase> {};

// The verdict is scripted before the command runs. Exactly one send must reach the link, with the
// destination, socket and all 37 bytes unchanged, so a repeated or shortened message fails
// whatever the result byte says.
TEST_P(transporter_link_sends, CarryTheMessageToTheLinkAndReportItsVerdict) {
  ScriptedLink link;
  link.answer_sends(GetParam().outcome);
  Rig rig(link);
  const std::vector<std::uint8_t> message = pattern(37);
  Rig::write(0x300, message);

  EXPECT_EQ(Rig::run(0x000, send_block(0x44, 9, 0x300, 37)), GetParam().expected);
  ASSERT_TRUE(rig.wait_idle());
  const std::vector<ScriptedLink::Sent> sends = link.sends();
  ASSERT_EQ(sends.size(), 1U);
  EXPECT_EQ(sends[0].destination, 9);
  EXPECT_EQ(sends[0].socket, 0x44);
  EXPECT_EQ(sends[0].data, message);
}

INSTANTIATE_TEST_SUITE_P(
    table, transporter_link_sends,
    ::testing::Values(SendVerdictCase{"Accepted", SendOutcome::accepted, emuboard::RESULT_SENT},
                      SendVerdictCase{"NotListening", SendOutcome::not_listening,
                                      RESULT_NOT_LISTENING},
                      SendVerdictCase{"NoReply", SendOutcome::no_reply, RESULT_NO_REPLY}),
    CaseName());

// Each block has one fault: station 64, 3841 bytes, or two bytes from 0xFFF, which end at 0x1001.
// The table above pins the exact codes; here any send error will do, as long as the link sees
// nothing.
TEST(transporter_link_sends, RefusedBeforeTheLinkWhenTheBlockIsBad) {
  ScriptedLink link;
  Rig rig(link);
  for (const TestBlock& bad : {send_block(SOCKET, 64, 0x100, 1), send_block(SOCKET, 1, 0, 3841),
                               send_block(SOCKET, 1, 0xFFF, 2)}) {
    const std::optional<std::uint8_t> result = Rig::run(0x000, bad);
    // Stops the test if no result came, since the next line dereferences it.
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(emuboard::is_send_error(*result)) << int{*result};
  }
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_TRUE(link.sends().empty());
}

// With every call of the link held, what needs no network is answered by the time the
// command's last byte is written, and never reaches the link.
TEST(transporter_link, AnswersWhatNeedsNoNetworkBeforeTheHandOverEnds) {
  ScriptedLink link;
  link.set_unreachable({UNREACHABLE});
  Rig rig(link);
  // Held before any command starts, so an answer that depended on the link could not arrive in
  // time.
  link.hold();
  struct AtOnce {
    TestBlock block;
    std::uint8_t expected;
  };
  for (const AtOnce& at_once :
       {AtOnce{echo_block(UNREACHABLE), emuboard::RESULT_ECHO_ABSENT},
        AtOnce{send_block(SOCKET, UNREACHABLE, 0x100, 16), RESULT_NO_REPLY}}) {
    Rig::start(0x000, at_once.block);
    // Read straight after the hand-over, with no wait: a result written later by the transporter's
    // thread could be missed, and that is what the test is meant to catch.
    EXPECT_EQ(Rig::read(0x080, 1)[0], at_once.expected) << int{at_once.block.command};
  }
  // Let go before waiting for idle, so a call that did reach the link can finish and show up in
  // the lists checked below.
  link.release();
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_TRUE(link.echoes().empty());
  EXPECT_TRUE(link.sends().empty());
}

struct EchoCase {
  std::string name;
  std::uint8_t station;
  std::uint8_t expected;
  // The stations the link must have been asked about, in order; empty when the answer is given
  // without asking it.
  std::vector<std::uint8_t> asked;
};

class transporter_link_echoes : public ::testing::TestWithParam<EchoCase> {};

// Comparing the whole list catches a second question about the same station as well as a missing
// one.
TEST_P(transporter_link_echoes, AskTheLinkAboutTheTargetStation) {
  ScriptedLink link;
  link.set_present({3, 63});
  link.set_unreachable({UNREACHABLE});
  Rig rig(link);
  EXPECT_EQ(Rig::run(0x000, echo_block(GetParam().station)), GetParam().expected);
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(link.echoes(), GetParam().asked);
}

// Station 4 can be reached but is absent, so only the link can tell, and it is asked. 63 is the
// highest station number; 64 and 255 are past it and, like the unreachable station, read as absent
// without a question.
INSTANTIATE_TEST_SUITE_P(
    table, transporter_link_echoes,
    ::testing::Values(
        EchoCase{"Present", 3, RESULT_ECHO_PRESENT, {3}},
        EchoCase{"PresentAtTheTop", 63, RESULT_ECHO_PRESENT, {63}},
        EchoCase{"Absent", 4, emuboard::RESULT_ECHO_ABSENT, {4}},
        EchoCase{"NoStationNumberIsNotAsked", 64, emuboard::RESULT_ECHO_ABSENT, {}},
        EchoCase{"NorIsOneThatCannotBeReached", UNREACHABLE, emuboard::RESULT_ECHO_ABSENT, {}},
        EchoCase{"NorIs255", 255, emuboard::RESULT_ECHO_ABSENT, {}}),
    CaseName());

}  // namespace
}  // namespace transporter_test
