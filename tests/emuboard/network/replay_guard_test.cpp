// The replay guard: new data frames are taken once, the last one is answered again, and a
// captured frame sent again is dropped and counted, whether its sender has sent more since, has
// restarted since, or the receiver itself has restarted since. Boots are random numbers: a
// restarted station is known by the ticket it holds, never by its boot being larger.
#include "emuboard/network/replay_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

namespace {

using emuboard::Admission;
using emuboard::DataClaim;
using emuboard::FrameKind;
using emuboard::ReplayGuard;

constexpr std::uint8_t SENDER = 1;
constexpr std::uint8_t OTHER = 2;
constexpr std::uint64_t SENDER_BOOT = 0x5EED'0000'0000'1000;
constexpr std::uint64_t RECEIVER_BOOT = 0x0BAD'CAFE'0000'0001;

Admission admit(ReplayGuard& guard, const DataClaim& frame) { return guard.admit(frame).admission; }

// What a sender that has not heard of the receiver does: its first frame is answered "other
// boot" with a ticket, which its frames carry from then on.
std::uint64_t introduce(ReplayGuard& receiver, std::uint8_t source, std::uint64_t boot) {
  EXPECT_EQ(admit(receiver, {source, boot, 1, 0, 0}), Admission::other_boot);
  return receiver.issue();
}

TEST(emuboard_new_boot, BootsAreRandomAndNeverZero) {
  std::set<std::uint64_t> boots;
  for (int i = 0; i < 1000; ++i) boots.insert(emuboard::new_boot());
  EXPECT_EQ(boots.size(), 1000u);
  EXPECT_EQ(boots.count(0), 0u);
}

TEST(emuboard_replay_guard, NewFramesAreTakenAndTheLastIsAnsweredAgain) {
  ReplayGuard guard(RECEIVER_BOOT);
  const std::uint64_t ticket = introduce(guard, SENDER, SENDER_BOOT);
  EXPECT_EQ(admit(guard, {SENDER, SENDER_BOOT, 1, RECEIVER_BOOT, ticket}), Admission::fresh);
  guard.settle(SENDER, FrameKind::verdict_accepted);
  const emuboard::AdmissionResult again =
      guard.admit({SENDER, SENDER_BOOT, 1, RECEIVER_BOOT, ticket});
  EXPECT_EQ(again.admission, Admission::duplicate);
  EXPECT_EQ(again.verdict, FrameKind::verdict_accepted);

  EXPECT_EQ(admit(guard, {SENDER, SENDER_BOOT, 5, RECEIVER_BOOT, 0}), Admission::fresh)
      << "sequence numbers may skip, and a known boot needs no ticket";
  guard.settle(SENDER, FrameKind::verdict_not_listening);
  EXPECT_EQ(guard.admit({SENDER, SENDER_BOOT, 5, RECEIVER_BOOT, 0}).verdict,
            FrameKind::verdict_not_listening);
  const std::uint64_t other_ticket = introduce(guard, OTHER, SENDER_BOOT);
  EXPECT_EQ(admit(guard, {OTHER, SENDER_BOOT, 1, RECEIVER_BOOT, other_ticket}), Admission::fresh)
      << "each source has its own sequence";
  EXPECT_EQ(guard.named(SENDER).boot, SENDER_BOOT) << "a frame taken tells its sender's boot";
  EXPECT_EQ(guard.named(SENDER).ticket, 0u) << "but gives no ticket of the sender's";

  const emuboard::ReplayCounters counters = guard.counters();
  EXPECT_EQ(counters.taken, 3u);
  EXPECT_EQ(counters.duplicates, 2u);
  EXPECT_EQ(counters.replays(), 0u);
  EXPECT_EQ(counters.first_contacts, 2u);
  EXPECT_EQ(counters.tickets, 2u);
}

TEST(emuboard_replay_guard, AFrameOlderThanTheLastOfItsBootIsAReplay) {
  ReplayGuard guard(RECEIVER_BOOT);
  const std::uint64_t ticket = introduce(guard, SENDER, SENDER_BOOT);
  for (const std::uint32_t sequence : {1u, 2u, 3u}) {
    ASSERT_EQ(admit(guard, {SENDER, SENDER_BOOT, sequence, RECEIVER_BOOT, ticket}),
              Admission::fresh);
    guard.settle(SENDER, FrameKind::verdict_accepted);
  }
  EXPECT_EQ(admit(guard, {SENDER, SENDER_BOOT, 2, RECEIVER_BOOT, ticket}), Admission::replay);
  EXPECT_EQ(admit(guard, {SENDER, SENDER_BOOT, 0, RECEIVER_BOOT, ticket}), Admission::replay);
  EXPECT_EQ(guard.counters().replays_sequence, 2u);
  EXPECT_EQ(admit(guard, {SENDER, SENDER_BOOT, 4, RECEIVER_BOOT, ticket}), Admission::fresh)
      << "replays change nothing of what is taken next";
  EXPECT_EQ(guard.counters().taken, 4u);
}

// A restart of the sender, whatever number its new boot drew (as a clock set back, set forward
// or left alone would have made of it): its next frame, with the ticket it got, is taken at
// once, and every frame of the boot before is a replay from then on.
TEST(emuboard_replay_guard, ARestartedSenderIsTakenWhateverItsBootAndItsOldFramesAreReplays) {
  struct Case {
    const char* name;
    std::uint64_t restarted;
  };
  const Case cases[] = {
      {"a smaller boot", SENDER_BOOT - 3'600'000'000},
      {"a greater boot", SENDER_BOOT + 3'600'000'000},
      {"the smallest boot", 1},
      {"the greatest boot", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayGuard guard(RECEIVER_BOOT);
    const std::uint64_t old_ticket = introduce(guard, SENDER, SENDER_BOOT);
    const DataClaim captured{SENDER, SENDER_BOOT, 40, RECEIVER_BOOT, old_ticket};
    ASSERT_EQ(admit(guard, captured), Admission::fresh);

    const std::uint64_t ticket = introduce(guard, SENDER, c.restarted);
    EXPECT_EQ(admit(guard, {SENDER, c.restarted, 1, RECEIVER_BOOT, ticket}), Admission::fresh)
        << "a restarted sender starts its sequence again";
    EXPECT_EQ(admit(guard, captured), Admission::replay);
    EXPECT_EQ(admit(guard, {SENDER, SENDER_BOOT, 41, RECEIVER_BOOT, old_ticket}), Admission::replay)
        << "even a sequence number never seen";
    EXPECT_EQ(admit(guard, {SENDER, SENDER_BOOT, 42, RECEIVER_BOOT, ticket}), Admission::replay)
        << "an old boot cannot borrow its successor's ticket: the successor is known now";
    EXPECT_EQ(guard.counters().replays_boot, 3u);
    EXPECT_EQ(admit(guard, {SENDER, c.restarted, 2, RECEIVER_BOOT, ticket}), Admission::fresh);
  }
}

// A boot the receiver cannot place (no ticket, or one this boot of the receiver never gave) is
// answered "other boot", never taken: its sender asks again with a ticket.
TEST(emuboard_replay_guard, ABootWithoutATicketOfOursIsNeverTaken) {
  ReplayGuard guard(RECEIVER_BOOT);
  const std::uint64_t ticket = introduce(guard, SENDER, SENDER_BOOT);
  ASSERT_EQ(admit(guard, {SENDER, SENDER_BOOT, 1, RECEIVER_BOOT, ticket}), Admission::fresh);
  const std::uint64_t another = SENDER_BOOT ^ 0xFF;
  EXPECT_EQ(admit(guard, {SENDER, another, 2, RECEIVER_BOOT, 0}), Admission::other_boot);
  EXPECT_EQ(admit(guard, {SENDER, another, 2, RECEIVER_BOOT, ticket + 1}), Admission::other_boot)
      << "a ticket not given yet";
  EXPECT_EQ(admit(guard, {SENDER, 0, 2, RECEIVER_BOOT, ticket}), Admission::other_boot)
      << "no station has boot 0";
  EXPECT_EQ(guard.counters().unknown_boot, 2u);
  EXPECT_EQ(guard.named(SENDER).boot, SENDER_BOOT) << "nothing of that changed the known boot";
  EXPECT_EQ(admit(guard, {SENDER, SENDER_BOOT, 2, RECEIVER_BOOT, ticket}), Admission::fresh);
}

// The sender's side: the answer to our last request to a station tells its boot, whatever the
// number, even once that exchange is over; an answer to an earlier request does not.
TEST(emuboard_replay_guard, TheAnswerToTheLastRequestTellsThePeersBoot) {
  ReplayGuard guard(SENDER_BOOT);
  EXPECT_EQ(guard.named(OTHER).boot, 0u);
  EXPECT_FALSE(guard.learn(OTHER, 1, RECEIVER_BOOT, 7)) << "no request went there";
  guard.sent(OTHER, 1);
  ASSERT_TRUE(guard.learn(OTHER, 1, RECEIVER_BOOT, 7));
  EXPECT_EQ(guard.named(OTHER).boot, RECEIVER_BOOT);
  EXPECT_EQ(guard.named(OTHER).ticket, 7u);

  guard.sent(OTHER, 4);
  const std::uint64_t restarted = RECEIVER_BOOT - 1;  // a smaller number than before
  ASSERT_TRUE(guard.learn(OTHER, 4, restarted, 2));
  EXPECT_EQ(guard.named(OTHER).boot, restarted);
  EXPECT_EQ(guard.named(OTHER).ticket, 2u);
  EXPECT_FALSE(guard.learn(OTHER, 1, RECEIVER_BOOT, 7)) << "a late answer to an earlier request";
  EXPECT_EQ(guard.named(OTHER).boot, restarted);
  EXPECT_FALSE(guard.learn(OTHER, 4, 0, 2));
  EXPECT_EQ(guard.named(SENDER).boot, 0u) << "each station on its own";
  EXPECT_EQ(guard.counters().boots_learned, 2u);
}

// A boot of the peer learned from an answer outdates every boot before it, even one whose
// frames, made with a ticket of ours, never reached us: they are replays once it is learned.
TEST(emuboard_replay_guard, ABootLearnedFromAnAnswerOutdatesTheBootsBefore) {
  ReplayGuard guard(RECEIVER_BOOT);
  const std::uint64_t early = SENDER_BOOT + 1;
  const std::uint64_t early_ticket = introduce(guard, SENDER, early);
  const DataClaim captured{SENDER, early, 7, RECEIVER_BOOT, early_ticket};  // never reached us
  guard.sent(SENDER, 3);  // our request to it, answered by its next boot
  ASSERT_TRUE(guard.learn(SENDER, 3, SENDER_BOOT, 1));
  EXPECT_EQ(admit(guard, captured), Admission::replay);
  EXPECT_EQ(admit(guard, {SENDER, SENDER_BOOT, 1, RECEIVER_BOOT, 0}), Admission::fresh)
      << "the boot learned is known: it needs no ticket";
}

TEST(emuboard_replay_guard, AFrameForAnEarlierBootOfTheReceiverIsNeverTaken) {
  // Frames taken by the receiver's first run, then replayed to its second run, which
  // remembers nothing of them and draws another boot, however it compares.
  DataClaim captured{SENDER, SENDER_BOOT, 3, RECEIVER_BOOT, 0};
  {
    ReplayGuard first_run(RECEIVER_BOOT);
    captured.ticket = introduce(first_run, SENDER, SENDER_BOOT);
    ASSERT_EQ(admit(first_run, captured), Admission::fresh);
  }
  for (const std::uint64_t second_boot : {RECEIVER_BOOT - 1, RECEIVER_BOOT + 1}) {
    ReplayGuard second_run(second_boot);
    EXPECT_EQ(admit(second_run, captured), Admission::other_boot);
    DataClaim later = captured;
    later.sequence = 4;
    EXPECT_EQ(admit(second_run, later), Admission::other_boot)
        << "nor a later frame made for that boot";
    EXPECT_EQ(second_run.counters().other_boot, 2u);
    EXPECT_EQ(second_run.counters().taken, 0u);
    EXPECT_EQ(second_run.named(SENDER).boot, 0u) << "a frame not taken teaches nothing";

    const std::uint64_t ticket = introduce(second_run, SENDER, SENDER_BOOT);
    EXPECT_EQ(admit(second_run, {SENDER, SENDER_BOOT, 5, second_boot, ticket}), Admission::fresh)
        << "once the sender names this boot, with its ticket";
  }
}

TEST(emuboard_replay_guard, AStationOutsideTheNetworkIsNeverTaken) {
  ReplayGuard guard(RECEIVER_BOOT);
  const std::uint64_t ticket = guard.issue();
  EXPECT_NE(admit(guard, {64, SENDER_BOOT, 1, RECEIVER_BOOT, ticket}), Admission::fresh);
  EXPECT_NE(admit(guard, {255, SENDER_BOOT, 1, RECEIVER_BOOT, ticket}), Admission::fresh);
  guard.sent(64, 1);
  EXPECT_FALSE(guard.learn(64, 1, SENDER_BOOT, 1));
  EXPECT_EQ(guard.named(64).boot, 0u);
}

}  // namespace
