// Receives: a message sent to the station's own socket on the loopback link lands in board
// memory with its sender and length, the result byte last; end receive stops any later
// delivery.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emuboard/device/result_codes.h"
#include "loopback_link.h"
#include "rig.h"

namespace transporter_test {
namespace {

using testing_support::PrintTo;

// The receive's block and result area sit apart from the send's, so both can be in flight.
constexpr std::uint16_t RECEIVE_BLOCK_AT = 0x020;
constexpr std::uint16_t RECEIVE_RESULT_AT = 0x0A0;
// The largest case fills 1500 + 8 bytes from here, up to 0x7E4, which stays below the send's data
// at 0x800. That data in turn ends at 0xDDC, inside the 0x1000 bytes of board memory. Check both
// sums before adding a longer case.
constexpr std::uint16_t RECEIVE_DATA_AT = 0x200;
constexpr std::uint16_t SEND_DATA_AT = 0x800;
constexpr std::uint16_t TAIL = 8;  // bytes after the buffer that must stay untouched
constexpr std::uint8_t UNTOUCHED = 0xEE;
constexpr std::uint8_t SOCKET = 0x33;

// Moves the result away from where receive_block() puts it, so that a send's answer at 0x080 does
// not overwrite it.
TestBlock receive_at(std::uint8_t socket, std::uint16_t data, std::uint16_t capacity,
                     std::uint16_t result = RECEIVE_RESULT_AT) {
  TestBlock block = receive_block(socket, data, capacity);
  block.result = result;
  return block;
}

struct ReceiveArea {
  std::uint8_t result;
  std::uint8_t sender;
  std::uint16_t length;
  std::vector<std::uint8_t> data;
};

// The head holds the result, the sender and then the length with its high byte first: 0x05 0xDC is
// 1500.
ReceiveArea read_receive_area(std::uint16_t result_at, std::uint16_t data_at, std::size_t count) {
  const std::vector<std::uint8_t> head = Rig::read(result_at, BOARD_RECEIVE_RESULT_SIZE);
  return ReceiveArea{head[0], head[1], static_cast<std::uint16_t>(head[2] << 8 | head[3]),
                     Rig::read(data_at, count)};
}

class LoopbackRig {
 public:
  LoopbackRig() : link(STATION), rig(link) {}
  LoopbackLink link;
  Rig rig;
};

struct DeliveryCase {
  std::string name;
  std::uint16_t message_length;
  std::uint16_t capacity;
  // The smaller of message_length and capacity, as both the reported length and the number of
  // bytes written.
  std::uint16_t delivered;
};

class transporter_delivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(transporter_delivery, WritesDataSenderAndLengthBeforeTheResult) {
  const DeliveryCase& delivery = GetParam();
  LoopbackRig loopback;
  const std::vector<std::uint8_t> message = pattern(delivery.message_length);
  Rig::write(SEND_DATA_AT, message);
  // Marks the buffer and the bytes behind it, so that both a short write and an overrun show up.
  Rig::fill(RECEIVE_DATA_AT, delivery.capacity + TAIL, UNTOUCHED);
  ASSERT_EQ(Rig::run(RECEIVE_BLOCK_AT, receive_at(SOCKET, RECEIVE_DATA_AT, delivery.capacity)),
            RESULT_WAITING);

  // Started without waiting for its answer, so that the test can watch the receive's result byte
  // change while the send may still be in progress.
  Rig::start(0x000, send_block(SOCKET, STATION, SEND_DATA_AT, delivery.message_length));
  // Read everything the moment the result byte leaves "waiting": it must all be there.
  ASSERT_EQ(Rig::wait_change(RECEIVE_RESULT_AT, RESULT_WAITING), RESULT_RECEIVED);
  const ReceiveArea area =
      read_receive_area(RECEIVE_RESULT_AT, RECEIVE_DATA_AT, delivery.capacity + TAIL);

  EXPECT_EQ(area.sender, STATION);
  EXPECT_EQ(area.length, delivery.delivered);
  // The delivered part of the message, then the marker up to the end of the tail. For
  // "CutToTheBuffer" that is 16 message bytes and 8 markers; for "ShortMessage" it is 5 message
  // bytes and 11 + 8 = 19 markers.
  std::vector<std::uint8_t> expected(message.begin(), message.begin() + delivery.delivered);
  expected.resize(delivery.capacity + TAIL, UNTOUCHED);
  EXPECT_EQ(area.data, expected);
  // The send has its own result byte, which may change later than the receive's, so it is waited
  // for separately.
  EXPECT_EQ(Rig::wait_change(0x080), emuboard::RESULT_SENT);
  EXPECT_EQ(loopback.rig.transporter.messages_delivered(), 1U);

  // A receive takes one message.
  EXPECT_EQ(Rig::run(0x000, send_block(SOCKET, STATION, SEND_DATA_AT, 1)), RESULT_NOT_LISTENING);
}

// The rows cover a length below, equal to and above the capacity, and zero on either side. A
// message that is too long is cut, not refused: 300 bytes into 256 still give a received result,
// with length 256.
INSTANTIATE_TEST_SUITE_P(table, transporter_delivery,
                         ::testing::Values(DeliveryCase{"ShortMessage", 5, 16, 5},
                                           DeliveryCase{"ExactFit", 16, 16, 16},
                                           DeliveryCase{"CutToTheBuffer", 20, 16, 16},
                                           DeliveryCase{"MessageSizeCutFromLonger", 300, 256, 256},
                                           DeliveryCase{"LargeMessage", 1500, 1500, 1500},
                                           DeliveryCase{"EmptyMessage", 0, 16, 0},
                                           DeliveryCase{"IntoAnEmptyBuffer", 10, 0, 0}),
                         CaseName());

TEST(transporter_delivery, ASecondSetUpOnTheSocketFailsAndTheFirstStillReceives) {
  LoopbackRig loopback;
  const std::vector<std::uint8_t> message = pattern(12);
  Rig::write(SEND_DATA_AT, message);
  Rig::fill(0x600, 12, UNTOUCHED);
  ASSERT_EQ(Rig::run(RECEIVE_BLOCK_AT, receive_at(SOCKET, RECEIVE_DATA_AT, 64)), RESULT_WAITING);
  // The second set-up has its own block, buffer and result byte. Had it replaced the first, the
  // message would land at 0x600, which is checked below.
  EXPECT_EQ(Rig::run(0x040, receive_at(SOCKET, 0x600, 64, 0x0C0)),
            emuboard::RESULT_ALREADY_RECEIVING);

  EXPECT_EQ(Rig::run(0x000, send_block(SOCKET, STATION, SEND_DATA_AT, 12)), emuboard::RESULT_SENT);
  // This first read can expect the message because the waiting result was already seen at set-up.
  // A message that comes before that look is deferred.
  EXPECT_EQ(Rig::read_byte(RECEIVE_RESULT_AT), RESULT_RECEIVED);
  EXPECT_EQ(Rig::read(RECEIVE_DATA_AT, 12), message);
  EXPECT_EQ(Rig::read(0x600, 12), std::vector<std::uint8_t>(12, UNTOUCHED));
}

TEST(transporter_delivery, ReceivesOnTwoSocketsAreApart) {
  LoopbackRig loopback;
  const std::vector<std::uint8_t> message = pattern(12, 9);
  Rig::write(SEND_DATA_AT, message);
  Rig::fill(0x600, 12, UNTOUCHED);
  ASSERT_EQ(Rig::run(RECEIVE_BLOCK_AT, receive_at(0x01, RECEIVE_DATA_AT, 64)), RESULT_WAITING);
  ASSERT_EQ(Rig::run(0x040, receive_at(0x02, 0x600, 64, 0x0C0)), RESULT_WAITING);

  // Sent to the socket that was set up last; the other receive must keep its waiting result.
  EXPECT_EQ(Rig::run(0x000, send_block(0x02, STATION, SEND_DATA_AT, 12)), emuboard::RESULT_SENT);
  EXPECT_EQ(Rig::read_byte(0x0C0), RESULT_RECEIVED);
  EXPECT_EQ(Rig::read(0x600, 12), message);
  EXPECT_EQ(Rig::read_byte(RECEIVE_RESULT_AT), RESULT_WAITING);
}

// ---- end receive ------------------------------------------------------------------------------

TEST(transporter_end_receive, EndsThePendingReceiveSoALaterSendFindsNoListener) {
  LoopbackRig loopback;
  Rig::write(SEND_DATA_AT, pattern(8));
  Rig::fill(RECEIVE_DATA_AT, 16, UNTOUCHED);
  ASSERT_EQ(Rig::run(RECEIVE_BLOCK_AT, receive_at(SOCKET, RECEIVE_DATA_AT, 16)), RESULT_WAITING);

  EXPECT_EQ(Rig::run(0x010, end_receive_block(SOCKET)), emuboard::RESULT_ENDED);
  EXPECT_EQ(Rig::run(0x000, send_block(SOCKET, STATION, SEND_DATA_AT, 8)), RESULT_NOT_LISTENING);
  // Ending a receive leaves its result byte alone: the end command's answer goes to that command's
  // own result byte.
  EXPECT_EQ(Rig::read_byte(RECEIVE_RESULT_AT), RESULT_WAITING);
  EXPECT_EQ(Rig::read(RECEIVE_DATA_AT, 16), std::vector<std::uint8_t>(16, UNTOUCHED));
  // The first end used up the pending receive, so ending it again finds none.
  EXPECT_EQ(Rig::run(0x010, end_receive_block(SOCKET)), emuboard::RESULT_NOTHING_TO_END);

  // The socket can be set up afresh, and then receives.
  ASSERT_EQ(Rig::run(RECEIVE_BLOCK_AT, receive_at(SOCKET, RECEIVE_DATA_AT, 16)), RESULT_WAITING);
  EXPECT_EQ(Rig::run(0x000, send_block(SOCKET, STATION, SEND_DATA_AT, 8)), emuboard::RESULT_SENT);
  EXPECT_EQ(Rig::read(RECEIVE_DATA_AT, 8), pattern(8));
}

// A delivery uses up the receive just as an end does. The message's content does not matter here,
// so no data is placed for the send.
TEST(transporter_end_receive, AfterADeliveryThereIsNothingToEnd) {
  LoopbackRig loopback;
  ASSERT_EQ(Rig::run(RECEIVE_BLOCK_AT, receive_at(SOCKET, RECEIVE_DATA_AT, 16)), RESULT_WAITING);
  ASSERT_EQ(Rig::run(0x000, send_block(SOCKET, STATION, SEND_DATA_AT, 8)), emuboard::RESULT_SENT);
  EXPECT_EQ(Rig::run(0x010, end_receive_block(SOCKET)), emuboard::RESULT_NOTHING_TO_END);
}

// A message that the network hands over after the receive has ended, or after a later set-up
// on the same socket took its place, must not reach board memory.
struct LateDeliveryCase {
  std::string name;
  bool end_first;
  // Needs end_first as well, because a second set-up on a socket that is still receiving is
  // refused and would fail the assertion on its waiting result.
  bool set_up_again;
  bool delivered;
};

class transporter_late_delivery : public ::testing::TestWithParam<LateDeliveryCase> {};

// The scripted link lets the test hold on to the callback of the first set-up and call it at a
// chosen moment. This reproduces, without any timing, a network thread that was already on its way
// with a message when the receive ended.
TEST_P(transporter_late_delivery, ReachesBoardMemoryOnlyForTheReceiveStillPending) {
  const LateDeliveryCase& late = GetParam();
  ScriptedLink link;
  Rig rig(link);
  Rig::fill(RECEIVE_DATA_AT, 16, UNTOUCHED);
  ASSERT_EQ(Rig::run(RECEIVE_BLOCK_AT, receive_at(SOCKET, RECEIVE_DATA_AT, 16)), RESULT_WAITING);
  // The waiting result can show before the link has been given the callback, so fetching it needs
  // an idle transporter.
  ASSERT_TRUE(rig.wait_idle());  // the link has been told of the receive
  // What the link was handed for this set-up, kept as a network thread would keep it.
  const ScriptedLink::Delivery delivery = link.delivery(SOCKET);
  if (late.end_first) {
    ASSERT_EQ(Rig::run(0x010, end_receive_block(SOCKET)), emuboard::RESULT_ENDED);
    // The link is told to stop as well, but that cannot call back a delivery already handed out,
    // which is the case tried below.
    EXPECT_EQ(link.stops(), std::vector<std::uint8_t>{SOCKET});
  }
  const std::vector<std::uint8_t> message = pattern(8);
  if (late.set_up_again) {
    Rig::fill(0x600, 16, UNTOUCHED);
    ASSERT_EQ(Rig::run(0x040, receive_at(SOCKET, 0x600, 16, 0x0C0)), RESULT_WAITING);
  }
  delivery(3, message);
  // Both set-ups use the same socket number, so the number alone must not decide where a message
  // goes. The old callback belongs to the first set-up and must leave the second one's result and
  // buffer as they were.
  if (late.set_up_again) {
    EXPECT_EQ(Rig::read_byte(0x0C0), RESULT_WAITING);
    EXPECT_EQ(Rig::read(0x600, 16), std::vector<std::uint8_t>(16, UNTOUCHED));
  }

  if (late.delivered) {
    EXPECT_EQ(Rig::read_byte(RECEIVE_RESULT_AT), RESULT_RECEIVED);
    EXPECT_EQ(Rig::read_byte(RECEIVE_RESULT_AT + 1), 3);
    EXPECT_EQ(Rig::read(RECEIVE_DATA_AT, 8), message);
  } else {
    EXPECT_EQ(Rig::read_byte(RECEIVE_RESULT_AT), RESULT_WAITING);
    EXPECT_EQ(Rig::read(RECEIVE_DATA_AT, 16), std::vector<std::uint8_t>(16, UNTOUCHED));
  }
  // A late message is not counted as delivered either.
  EXPECT_EQ(rig.transporter.messages_delivered(), late.delivered ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(table, transporter_late_delivery,
                         ::testing::Values(LateDeliveryCase{"WhilePending", false, false, true},
                                           LateDeliveryCase{"AfterEndReceive", true, false, false},
                                           LateDeliveryCase{"AfterEndAndANewSetUp", true, true,
                                                            false}),
                         CaseName());

TEST(transporter_end_receive, DestroyingTheTransporterEndsItsReceives) {
  LoopbackLink link(STATION);
  {
    Rig rig(link);
    ASSERT_EQ(Rig::run(RECEIVE_BLOCK_AT, receive_at(SOCKET, RECEIVE_DATA_AT, 16)), RESULT_WAITING);
  }
  // Nothing listens for the transporter, and its board memory, any more.
  const std::vector<std::uint8_t> message = pattern(4);
  EXPECT_EQ(link.send(STATION, SOCKET, message), emuboard::SendOutcome::not_listening);
}

}  // namespace
}  // namespace transporter_test
