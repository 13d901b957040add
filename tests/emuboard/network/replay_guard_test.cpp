// The replay guard: new data frames are taken once, the last one is answered again, and a
// captured frame sent again is dropped and counted, whether its sender has sent more since,
// has restarted since, or the receiver itself has restarted since.
#include "emuboard/network/replay_guard.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using emuboard::Admission;
using emuboard::FrameKind;
using emuboard::ReplayGuard;
using namespace std::chrono_literals;

constexpr std::uint8_t SENDER = 1;
constexpr std::uint8_t OTHER = 2;

// The wall clock a station reads at its boot, stepped by the test.
class BootClock {
 public:
  std::uint64_t boot() {
    now_ += 1500ms;
    return emuboard::boot_epoch(now_);
  }

 private:
  std::chrono::system_clock::time_point now_{std::chrono::hours(24 * 365 * 50)};
};

// A data frame as the guard sees it.
struct Frame {
  std::uint8_t source;
  std::uint64_t epoch;
  std::uint32_t sequence;
  std::uint64_t destination_epoch;
};

Admission admit(ReplayGuard& guard, const Frame& frame) {
  return guard.admit(frame.source, frame.epoch, frame.sequence, frame.destination_epoch).admission;
}

class emuboard_replay_guard : public ::testing::Test {
 protected:
  BootClock clock_;
  const std::uint64_t sender_epoch_ = clock_.boot();
  const std::uint64_t receiver_epoch_ = clock_.boot();
};

TEST(emuboard_boot_epoch, EpochsGrowWithTheClockAndAreNeverZero) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(emuboard::boot_epoch(t), 1'700'000'000'000'000u);
  EXPECT_EQ(emuboard::boot_epoch(t + 1us), emuboard::boot_epoch(t) + 1);
  EXPECT_EQ(emuboard::boot_epoch(std::chrono::system_clock::time_point{}), 1u);
  EXPECT_EQ(emuboard::boot_epoch(std::chrono::system_clock::time_point{} - 1s), 1u);
}

TEST_F(emuboard_replay_guard, NewFramesAreTakenAndTheLastIsAnsweredAgain) {
  ReplayGuard guard(receiver_epoch_);
  EXPECT_EQ(admit(guard, {SENDER, sender_epoch_, 1, receiver_epoch_}), Admission::fresh);
  guard.settle(SENDER, FrameKind::verdict_accepted);
  const emuboard::AdmissionResult again = guard.admit(SENDER, sender_epoch_, 1, receiver_epoch_);
  EXPECT_EQ(again.admission, Admission::duplicate);
  EXPECT_EQ(again.verdict, FrameKind::verdict_accepted);

  EXPECT_EQ(admit(guard, {SENDER, sender_epoch_, 5, receiver_epoch_}), Admission::fresh)
      << "sequence numbers may skip: the sender's echoes and other sends use them too";
  guard.settle(SENDER, FrameKind::verdict_not_listening);
  EXPECT_EQ(guard.admit(SENDER, sender_epoch_, 5, receiver_epoch_).verdict,
            FrameKind::verdict_not_listening);
  EXPECT_EQ(admit(guard, {OTHER, sender_epoch_, 1, receiver_epoch_}), Admission::fresh)
      << "each source has its own sequence";
  EXPECT_EQ(guard.peer_epoch(SENDER), sender_epoch_) << "a frame taken tells its sender's epoch";

  const emuboard::ReplayCounters counters = guard.counters();
  EXPECT_EQ(counters.taken, 3u);
  EXPECT_EQ(counters.duplicates, 2u);
  EXPECT_EQ(counters.replays(), 0u);
}

TEST_F(emuboard_replay_guard, AFrameOlderThanTheLastOfItsEpochIsAReplay) {
  ReplayGuard guard(receiver_epoch_);
  for (const std::uint32_t sequence : {1u, 2u, 3u}) {
    ASSERT_EQ(admit(guard, {SENDER, sender_epoch_, sequence, receiver_epoch_}), Admission::fresh);
    guard.settle(SENDER, FrameKind::verdict_accepted);
  }
  EXPECT_EQ(admit(guard, {SENDER, sender_epoch_, 2, receiver_epoch_}), Admission::replay);
  EXPECT_EQ(admit(guard, {SENDER, sender_epoch_, 0, receiver_epoch_}), Admission::replay);
  EXPECT_EQ(guard.counters().replays_sequence, 2u);
  EXPECT_EQ(admit(guard, {SENDER, sender_epoch_, 4, receiver_epoch_}), Admission::fresh)
      << "replays change nothing of what is taken next";
  EXPECT_EQ(guard.counters().taken, 4u);
}

TEST_F(emuboard_replay_guard, AFrameOfABootBeforeTheSendersRestartIsAReplay) {
  ReplayGuard guard(receiver_epoch_);
  const Frame captured{SENDER, sender_epoch_, 40, receiver_epoch_};
  ASSERT_EQ(admit(guard, captured), Admission::fresh);

  const std::uint64_t restarted = clock_.boot();
  EXPECT_EQ(admit(guard, {SENDER, restarted, 1, receiver_epoch_}), Admission::fresh)
      << "a restarted sender starts its sequence again";
  EXPECT_EQ(admit(guard, captured), Admission::replay);
  EXPECT_EQ(admit(guard, {SENDER, sender_epoch_, 41, receiver_epoch_}), Admission::replay)
      << "even a sequence number never seen";
  EXPECT_EQ(guard.counters().replays_epoch, 2u);
}

TEST_F(emuboard_replay_guard, AnAnswerFromARestartedSenderOutdatesItsOldFrames) {
  ReplayGuard guard(receiver_epoch_);
  const Frame captured{SENDER, sender_epoch_, 7, receiver_epoch_};  // never reached us
  const std::uint64_t restarted = clock_.boot();
  guard.learn(SENDER, restarted);  // its echo reply, say
  EXPECT_EQ(guard.peer_epoch(SENDER), restarted);
  EXPECT_EQ(admit(guard, captured), Admission::replay);

  guard.learn(SENDER, sender_epoch_);
  EXPECT_EQ(guard.peer_epoch(SENDER), restarted) << "an epoch never goes back";
  EXPECT_EQ(admit(guard, {SENDER, restarted, 1, receiver_epoch_}), Admission::fresh);
}

TEST_F(emuboard_replay_guard, AFrameForAnEarlierBootOfTheReceiverIsNeverTaken) {
  // Frames taken by the receiver's first run, then replayed to its second run, which
  // remembers nothing of them.
  const Frame captured{SENDER, sender_epoch_, 3, receiver_epoch_};
  {
    ReplayGuard first_run(receiver_epoch_);
    ASSERT_EQ(admit(first_run, captured), Admission::fresh);
  }
  ReplayGuard second_run(clock_.boot());
  EXPECT_EQ(admit(second_run, captured), Admission::other_boot);
  EXPECT_EQ(admit(second_run, {SENDER, sender_epoch_, 4, receiver_epoch_}), Admission::other_boot)
      << "nor a later frame made for that boot";
  EXPECT_EQ(second_run.counters().other_boot, 2u);

  EXPECT_EQ(admit(second_run, {SENDER, sender_epoch_, 3, 0}), Admission::other_boot)
      << "a sender that has not heard of this boot learns it from the answer first";
  EXPECT_EQ(second_run.counters().first_contacts, 1u);
  EXPECT_EQ(second_run.counters().taken, 0u);
  EXPECT_EQ(second_run.peer_epoch(SENDER), 0u) << "a frame not taken teaches nothing";

  EXPECT_EQ(admit(second_run, {SENDER, sender_epoch_, 5, second_run.own_epoch()}), Admission::fresh)
      << "once the sender names this boot";
}

TEST_F(emuboard_replay_guard, AStationOutsideTheNetworkIsNeverTaken) {
  ReplayGuard guard(receiver_epoch_);
  EXPECT_NE(admit(guard, {64, sender_epoch_, 1, receiver_epoch_}), Admission::fresh);
  EXPECT_NE(admit(guard, {255, sender_epoch_, 1, receiver_epoch_}), Admission::fresh);
  guard.learn(64, sender_epoch_);
  EXPECT_EQ(guard.peer_epoch(64), 0u);
}

}  // namespace
