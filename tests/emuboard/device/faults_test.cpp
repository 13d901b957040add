// The transporter's injected faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emuboard/device/result_codes.h"
#include "rig.h"

namespace transporter_test {
namespace {

using testing_support::PrintTo;

// The same command, run again and again on a transporter with the fault.
struct FaultCase {
  std::string name;
  emuboard::Faults faults;
  TestBlock block;
  // One expected result per run, so the size of this list also sets how often the command is run.
  std::vector<std::uint8_t> results;
  // Totals over all runs, not per run: a command that the fault answers itself adds nothing here
  // or to link_listens.
  std::size_t link_sends;
  std::size_t link_listens;
};

class transporter_faults : public ::testing::TestWithParam<FaultCase> {};

// One rig serves all runs of a case, so a fault that counts keeps its count between them. With
// refusing(2) and four sends, runs 1 and 2 are answered as not listening, runs 3 and 4 are sent,
// and the link sees 2 sends.
TEST_P(transporter_faults, ShapeTheResultsAndWhatReachesTheLink) {
  const FaultCase& fault = GetParam();
  ScriptedLink link;
  Rig rig(link, fault.faults);
  std::vector<std::uint8_t> results;
  for (std::size_t run = 0; run < fault.results.size(); ++run) {
    const std::optional<std::uint8_t> result = Rig::run(0x000, fault.block);
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(result.has_value());
    results.push_back(*result);
  }
  EXPECT_EQ(results, fault.results);
  // A result byte can show before the transporter's thread has finished with the link, so the
  // link's records are read only once it is idle.
  ASSERT_TRUE(rig.wait_idle());
  EXPECT_EQ(link.sends().size(), fault.link_sends);
  EXPECT_EQ(link.listens().size(), fault.link_listens);
}

const TestBlock SEND = send_block(0xA0, 0, 0x100, 10);
const TestBlock RECEIVE = receive_block(0xA0, 0x100, 256);

// The last two numbers of a row are the sends and listens that reach the link. A row whose name
// ends in "Alone" runs a command of another kind than the fault's and expects its ordinary answer.
// The echo is absent because no station was set present on the scripted link. An injected code is
// written as it is, so 0x00 reads as a received message though the link was never asked to listen.
INSTANTIATE_TEST_SUITE_P(
    table, transporter_faults,
    ::testing::Values(
        FaultCase{"RefuseSendsRefusesTheFirstN",
                  refusing(2),
                  SEND,
                  {RESULT_NOT_LISTENING, RESULT_NOT_LISTENING, emuboard::RESULT_SENT,
                   emuboard::RESULT_SENT},
                  2,
                  0},
        FaultCase{"RefuseSendsLeavesEchoAlone",
                  refusing(2),
                  echo_block(STATION),
                  {emuboard::RESULT_ECHO_ABSENT},
                  0,
                  0},
        FaultCase{"SendErrorAnswersEverySend", send_failing(0x91), SEND, {0x91, 0x91, 0x91}, 0, 0},
        FaultCase{"SendErrorLeavesInitialiseAlone",
                  send_failing(0x91),
                  initialise_block(),
                  {STATION},
                  0,
                  0},
        FaultCase{
            "SendErrorLeavesReceiveAlone", send_failing(0x91), RECEIVE, {RESULT_WAITING}, 0, 1},
        FaultCase{
            "ReceiveErrorAnswersEverySetUp", receive_failing(0x93), RECEIVE, {0x93, 0x93}, 0, 0},
        FaultCase{"ReceiveErrorCanLookLikeAMessage",
                  receive_failing(0x00),
                  RECEIVE,
                  {RESULT_RECEIVED},
                  0,
                  0},
        FaultCase{"ReceiveErrorLeavesSendAlone",
                  receive_failing(0x93),
                  SEND,
                  {emuboard::RESULT_SENT},
                  1,
                  0}),
    CaseName());

TEST(transporter_faults, DeadTransporterIsNeverReadyAndTakesNothing) {
  ScriptedLink link;
  emuboard::Faults faults;
  faults.transporter_dead = true;
  Rig rig(link, faults);
  Rig::place(0x000, initialise_block());
  Rig::fill(0x080, 1, RESULT_PENDING);

  EXPECT_FALSE(Rig::status_ready());
  // Three bytes make an address, so a working transporter would take these as four commands at
  // 0x000. Here each byte is counted as lost and none becomes part of a command.
  for (int write = 0; write < 12; ++write) Rig::write_command_port(0x00);
  EXPECT_FALSE(Rig::status_ready());
  EXPECT_EQ(rig.transporter.bytes_lost(), 12U);
  EXPECT_EQ(rig.transporter.commands_accepted(), 0U);
  EXPECT_EQ(Rig::read_byte(0x080), RESULT_PENDING);
}

TEST(transporter_faults, MuteTransporterTakesCommandsAndNeverAnswers) {
  ScriptedLink link;
  emuboard::Faults faults;
  faults.transporter_mute = true;
  Rig rig(link, faults);
  // Two commands that are answered locally and two that would use the link, so silence is checked
  // on both paths.
  const std::vector<TestBlock> commands = {initialise_block(), version_block(),
                                           send_block(0xA0, 0, 0x100, 10),
                                           receive_block(0xA0, 0x100, 256)};
  for (const TestBlock& command : commands) {
    EXPECT_TRUE(Rig::status_ready());
    Rig::start(0x000, command);
    // Without this wait a pending result might only mean that the command had not run yet.
    ASSERT_TRUE(rig.wait_idle());
    EXPECT_EQ(Rig::read_byte(0x080), RESULT_PENDING);
  }
  // A muted command still counts as finished.
  EXPECT_EQ(rig.transporter.commands_finished(), commands.size());
  EXPECT_TRUE(link.sends().empty());
  EXPECT_TRUE(link.listens().empty());
}

}  // namespace
}  // namespace transporter_test
