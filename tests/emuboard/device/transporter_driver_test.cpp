// The transporter driven by the board driver library, as the programs drive it. The driver's
// waits count timer ticks; here ticks come only while the transporter has nothing to do, so a
// wait runs out only when the transporter has finished without answering. They come every few
// port accesses, never two between the driver's looks at the tick counter, as on the PC.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "emuboard/device/result_codes.h"
#include "lanboard/lanboard.h"
#include "loopback_link.h"
#include "rig.h"
#include "support/driver_state.h"

namespace transporter_test {
namespace {

using testing_support::PrintTo;

constexpr std::uint8_t OTHER_STATION = STATION + 1;

constexpr unsigned IDLE_STEPS_PER_TICK = 4;
// Three send attempts: enough to see two refusals and a success.
constexpr testing_support::DriverSettings SETTINGS{200, 3, 1};

class DriverRig {
 public:
  explicit DriverRig(const emuboard::Faults& faults = {}) : link(STATION), rig(link, faults) {
    testing_support::reset_driver_state();
    testing_support::use_driver_settings(SETTINGS);
    rig.test.clock().every_steps(1, [this] {
      if (!rig.idle() || ++idle_steps_ % IDLE_STEPS_PER_TICK != 0) return;
      rig.test.machine().tick();
      // A message waiting to be sent goes out once lan_receive has seen its set-up answered and
      // started to count its time-out; sooner, the set-up's result would already read 0x00.
      if (incoming && tick_counter < receive_timeout &&
          link.send(STATION, MESSAGE_SOCKET, *incoming) == emuboard::SendOutcome::accepted) {
        incoming.reset();
      }
    });
  }

  // Commands finished, once the last one is (its result can be seen a moment before).
  std::uint64_t commands() const {
    EXPECT_TRUE(rig.wait_idle());
    return rig.transporter.commands_finished();
  }

  LoopbackLink link;
  Rig rig;
  std::optional<std::vector<std::uint8_t>> incoming;

 private:
  unsigned idle_steps_ = 0;
};

TEST(transporter_driver, InitialiseEchoAndVersion) {
  DriverRig driver;
  EXPECT_EQ(lan_initialise(), STATION);
  EXPECT_EQ(lan_station(), STATION);

  EXPECT_EQ(lan_echo(STATION), 0);
  EXPECT_EQ(last_result, RESULT_ECHO_PRESENT);
  EXPECT_EQ(lan_echo(OTHER_STATION), 1);
  EXPECT_EQ(last_result, emuboard::RESULT_ECHO_ABSENT);

  command_block.command = LAN_CMD_VERSION;
  command_block.result_address[0] = 0;
  command_block.result_address[1] = 0;
  command_block.result_address[2] = BOARD_RESULT_AREA;
  command_block.target = LAN_VERSION_TARGET;
  EXPECT_EQ(run_command(BOARD_COMMAND_AREA, BOARD_RESULT_AREA), emuboard::TRANSPORTER_VERSION);
}

// lan_send against the transporter; a receive of its own station can be waiting for it.
struct DriverSendCase {
  std::string name;
  emuboard::Faults faults;
  std::uint8_t destination;
  bool receive_pending;
  std::uint8_t returned;
  std::uint8_t result;
  std::uint64_t commands;
};

constexpr std::uint16_t OWN_RECEIVE_BLOCK_AT = 0x020;
constexpr std::uint16_t OWN_RECEIVE_RESULT_AT = 0x0A0;
constexpr std::uint16_t OWN_RECEIVE_DATA_AT = 0x400;
constexpr auto ATTEMPTS = static_cast<std::uint64_t>(SETTINGS.send_attempts);

class transporter_driver_send : public ::testing::TestWithParam<DriverSendCase> {};

TEST_P(transporter_driver_send, ReportsTheTransportersVerdict) {
  const DriverSendCase& send = GetParam();
  DriverRig driver(send.faults);
  ASSERT_EQ(lan_initialise(), STATION);
  if (send.receive_pending) {
    TestBlock receive = receive_block(MESSAGE_SOCKET, OWN_RECEIVE_DATA_AT, MESSAGE_SIZE);
    receive.result = OWN_RECEIVE_RESULT_AT;
    ASSERT_EQ(Rig::run(OWN_RECEIVE_BLOCK_AT, receive), RESULT_WAITING);
  }
  const std::vector<std::uint8_t> message = pattern(50);
  const std::uint64_t before = driver.commands();

  EXPECT_EQ(lan_send(MESSAGE_SOCKET, send.destination, 50, message.data()), send.returned);
  EXPECT_EQ(last_result, send.result);
  EXPECT_EQ(driver.commands() - before, send.commands);
  if (send.result == emuboard::RESULT_SENT) {
    EXPECT_EQ(Rig::read_byte(OWN_RECEIVE_RESULT_AT), RESULT_RECEIVED);
    EXPECT_EQ(Rig::read(OWN_RECEIVE_DATA_AT, 50), message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, transporter_driver_send,
    ::testing::Values(
        DriverSendCase{"ToItsOwnReceive", {}, STATION, true, 0, emuboard::RESULT_SENT, 1},
        DriverSendCase{
            "ToAnAbsentStationGivesUp", {}, OTHER_STATION, false, 1, RESULT_GAVE_UP, ATTEMPTS},
        DriverSendCase{
            "ToItselfWithNoReceiveGivesUp", {}, STATION, false, 1, RESULT_GAVE_UP, ATTEMPTS},
        DriverSendCase{"RefusedTwiceThenTaken", refusing(2), STATION, true, 0,
                       emuboard::RESULT_SENT, 3},
        DriverSendCase{"RefusedMoreOftenThanTheAttempts", refusing(5), STATION, true, 1,
                       RESULT_GAVE_UP, ATTEMPTS},
        DriverSendCase{"SendErrorFailsAtOnce", send_failing(0x91), STATION, true, 1, 0x91, 1},
        DriverSendCase{
            "ToNoStationNumberFailsAtOnce", {}, 64, false, 1, emuboard::RESULT_BAD_STATION, 1}),
    CaseName());

// lan_receive against the transporter, with a message sent on the loopback link once the
// receive is set up, or none.
struct DriverReceiveCase {
  std::string name;
  emuboard::Faults faults;
  std::optional<std::size_t> message;
  std::uint8_t returned;
  std::uint8_t result;
  std::optional<std::uint16_t> length;  // received_length, or left as it was
  std::uint64_t commands;               // the set-up, and the end receive after a time-out
};

constexpr std::uint16_t LENGTH_BEFORE = 0x1234;
constexpr std::uint8_t BUFFER_FILL = 0xCC;

class transporter_driver_receive : public ::testing::TestWithParam<DriverReceiveCase> {};

TEST_P(transporter_driver_receive, DeliversTheMessageIntoTheBufferOrFails) {
  const DriverReceiveCase& receive = GetParam();
  DriverRig driver(receive.faults);
  ASSERT_EQ(lan_initialise(), STATION);
  const std::vector<std::uint8_t> message = pattern(receive.message.value_or(0));
  if (receive.message) driver.incoming = message;
  received_length = LENGTH_BEFORE;
  tick_counter = UINT16_MAX;  // far from the time-out until lan_receive sets it
  std::vector<std::uint8_t> buffer(MESSAGE_SIZE + 16, BUFFER_FILL);
  const std::uint64_t before = driver.commands();

  EXPECT_EQ(lan_receive(MESSAGE_SOCKET, MESSAGE_SIZE, buffer.data()), receive.returned);
  EXPECT_EQ(last_result, receive.result);
  EXPECT_EQ(received_length, receive.length.value_or(LENGTH_BEFORE));
  EXPECT_EQ(driver.commands() - before, receive.commands);

  const std::size_t copied = receive.length.value_or(0);
  std::vector<std::uint8_t> expected(message.begin(),
                                     message.begin() + static_cast<std::ptrdiff_t>(copied));
  expected.resize(buffer.size(), BUFFER_FILL);
  EXPECT_EQ(buffer, expected);
  // However it ended, no receive is left pending.
  EXPECT_NE(driver.link.send(STATION, MESSAGE_SOCKET, message), emuboard::SendOutcome::accepted);
}

INSTANTIATE_TEST_SUITE_P(
    table, transporter_driver_receive,
    ::testing::Values(
        DriverReceiveCase{"MessageArrives", {}, 40, STATION, RESULT_RECEIVED, 40, 1},
        DriverReceiveCase{
            "LongerMessageIsCutToTheBuffer", {}, 300, STATION, RESULT_RECEIVED, MESSAGE_SIZE, 1},
        DriverReceiveCase{"EmptyMessage", {}, 0, STATION, RESULT_RECEIVED, 0, 1},
        DriverReceiveCase{"NothingArrivesAndTheReceiveIsEnded",
                          {},
                          std::nullopt,
                          LAN_FAILED,
                          RESULT_TIMED_OUT,
                          std::nullopt,
                          2},
        DriverReceiveCase{"SetUpFails", receive_failing(0x93), 40, LAN_FAILED, 0x93, std::nullopt,
                          1}),
    CaseName());

TEST(transporter_driver, TimedOutReceiveIsEndedOnTheTransporter) {
  DriverRig driver;
  ASSERT_EQ(lan_initialise(), STATION);
  EXPECT_EQ(lan_receive(MESSAGE_SOCKET, MESSAGE_SIZE, std::vector<std::uint8_t>(256).data()),
            LAN_FAILED);
  EXPECT_EQ(Rig::read_byte(BOARD_END_RESULT_AREA), emuboard::RESULT_ENDED);
  EXPECT_EQ(lan_end_receive(MESSAGE_SOCKET), emuboard::RESULT_NOTHING_TO_END);
}

}  // namespace
}  // namespace transporter_test
