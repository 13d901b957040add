// The loss and duplication faults as a decorator of a datagram layer: which datagrams they drop
// or send twice for given draws, what the layer below and the recorders are told, and the
// draws of a seed.
#include "emuboard/network/faulty_datagrams.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using emuboard::DatagramFaults;
using emuboard::FaultyDatagrams;

// PEER is the one station that Below reports as on this host, and ABSENT the one it reports as out
// of reach. The tests tell by these two answers whether a question was passed down to the layer
// below.
constexpr std::uint8_t OWN = 1;
constexpr std::uint8_t PEER = 2;
constexpr std::uint8_t ABSENT = 40;

// A layer below that notes every datagram handed to it, with the note it came with ("" for a
// plain send).
class Below final : public emuboard::Datagrams {
 public:
  struct Sent {
    std::uint8_t station;
    std::vector<std::uint8_t> bytes;
    std::string note;
    bool operator==(const Sent&) const = default;
  };

  // The notes go into a vector that the caller owns, so that vector has to outlive this layer.
  // Keeping it outside lets a test compare the notes after the layer itself has been handed over
  // to the faults.
  explicit Below(std::vector<Sent>& sent) : sent_(sent) {}
  std::uint8_t station() const override { return OWN; }
  void start(emuboard::DatagramReceiver& receiver) override { receiver_ = &receiver; }
  void stop() override { receiver_ = nullptr; }
  int descriptor() const override { return DESCRIPTOR; }
  void serve(short events) override { served_.push_back(events); }
  bool reaches(std::uint8_t station) const override { return station != ABSENT; }
  bool on_this_host(std::uint8_t station) const override { return station == PEER; }
  void send(std::uint8_t station, std::span<const std::uint8_t> bytes) override {
    // The bytes are copied because the span only borrows the sender's memory, while the note is
    // compared after the send has returned.
    sent_.push_back({station, {bytes.begin(), bytes.end()}, ""});
  }
  void send_again(std::uint8_t station, std::span<const std::uint8_t> bytes,
                  std::string_view why) override {
    sent_.push_back({station, {bytes.begin(), bytes.end()}, std::string(why)});
  }

  emuboard::DatagramReceiver* receiver_ = nullptr;
  std::vector<short> served_;
  static constexpr int DESCRIPTOR = 42;

 private:
  std::vector<Sent>& sent_;
};

// Notes each loss as one string, the bytes read as text, a space and the reason: the bytes of
// FRAME with "lost (loss fault)" become "frame lost (loss fault)". One comparison thus checks both
// what was reported and why.
class Losses final : public emuboard::LossObserver {
 public:
  void lost(std::span<const std::uint8_t> bytes, std::string_view why) override {
    lost_.emplace_back(std::string(bytes.begin(), bytes.end()) + " " + std::string(why));
  }
  std::vector<std::string> lost_;
};

// The faults over a Below, drawing from a script; a draw past its end fails the test.
struct Rig {
  // The draw function captures this, so a Rig has to stay where it was built. The vector, the
  // recorder and the script are declared before faulty and so are destroyed after it, which keeps
  // what the layers refer to alive for as long as they are.
  Rig(const DatagramFaults& faults, std::deque<int> draws) : script(std::move(draws)) {
    auto below_layer = std::make_unique<Below>(sent);
    // The plain pointer has to be taken before the layer is moved away, as below_layer is null
    // afterwards.
    below = below_layer.get();
    faulty.emplace(
        std::move(below_layer), faults,
        [this] {
          // front() on an empty deque is undefined, so an unexpected draw is reported and answered
          // with 0. The test then goes on to its other checks, already marked as failed.
          if (script.empty()) {
            ADD_FAILURE() << "a draw that should not be made";
            return 0;
          }
          const int draw = script.front();
          script.pop_front();
          return draw;
        },
        &losses);
  }

  std::vector<Below::Sent> sent;
  Losses losses;
  std::deque<int> script;
  Below* below = nullptr;
  std::optional<FaultyDatagrams> faulty;
};

const std::vector<std::uint8_t> FRAME{'f', 'r', 'a', 'm', 'e'};
const Below::Sent PLAIN{PEER, FRAME, ""};
// The wording of the note is part of what is checked, since Sent compares all its fields.
const Below::Sent AGAIN{PEER, FRAME, "sent again (duplicate fault)"};

TEST(emuboard_faulty_datagrams, EachDrawDecidesWhetherADatagramIsLostOrSentTwice) {
  struct Case {
    const char* name;
    DatagramFaults faults;
    std::deque<int> draws;  // every one of them is used, and no more
    std::vector<Below::Sent> below;
    bool lost;
  };
  // A draw counts as a hit when it is less than the percent: at 10 percent, 9 loses the datagram
  // and 10 keeps it. The loss draw comes first, and a percent of 0 takes no draw, so {0, 50} with
  // the draw 49 goes straight to the duplicate decision. Draws end at 99, which is why 100 percent
  // hits each time.
  const Case cases[] = {
      {"no fault: no draw", {0, 0}, {}, {PLAIN}, false},
      {"a draw under the loss percent", {10, 0}, {9}, {}, true},
      {"a draw at the loss percent", {10, 0}, {10}, {PLAIN}, false},
      {"a draw under the duplicate percent", {0, 50}, {49}, {PLAIN, AGAIN}, false},
      {"a draw at the duplicate percent", {0, 50}, {50}, {PLAIN}, false},
      {"kept by the loss draw, doubled by the next", {10, 50}, {10, 0}, {PLAIN, AGAIN}, false},
      {"kept, and not doubled", {10, 50}, {99, 99}, {PLAIN}, false},
      {"lost: no duplicate draw", {10, 50}, {0}, {}, true},
      {"all lost, the highest draw too", {100, 0}, {99}, {}, true},
      {"all doubled, the highest draw too", {0, 100}, {99}, {PLAIN, AGAIN}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.faults, c.draws);
    rig.faulty->send(PEER, FRAME);
    // One draw too many fails inside the draw function; one too few shows up here as a draw left
    // over.
    EXPECT_TRUE(rig.script.empty()) << rig.script.size() << " draws left";
    EXPECT_EQ(rig.sent, c.below);
    EXPECT_EQ(rig.losses.lost_, c.lost ? std::vector<std::string>{"frame lost (loss fault)"}
                                       : std::vector<std::string>{});
    EXPECT_EQ(rig.faulty->counters().lost, c.lost ? 1u : 0u);
    // Two notes below stand for a doubled datagram, so the expected count follows from the case's
    // list.
    EXPECT_EQ(rig.faulty->counters().doubled, c.below.size() == 2 ? 1u : 0u);
  }
}

TEST(emuboard_faulty_datagrams, ADatagramForAStationOutOfReachGoesNowhereWithoutADraw) {
  // Both faults are at 100 percent and the script is empty. If reach were checked after the loss
  // decision, the draw itself would fail the test and the datagram would be counted as lost.
  Rig rig({100, 100}, {});
  rig.faulty->send(ABSENT, FRAME);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_TRUE(rig.losses.lost_.empty()) << "not lost by the fault: it had nowhere to go";
  EXPECT_EQ(rig.faulty->counters().lost, 0u);
}

TEST(emuboard_faulty_datagrams, EverythingElsePassesThrough) {
  Rig rig({100, 0}, {});
  EXPECT_EQ(rig.faulty->station(), OWN);
  EXPECT_TRUE(rig.faulty->reaches(PEER));
  EXPECT_FALSE(rig.faulty->reaches(ABSENT));
  EXPECT_TRUE(rig.faulty->on_this_host(PEER)) << "the retransmission waits depend on it";
  EXPECT_FALSE(rig.faulty->on_this_host(ABSENT));
  // The receiver does nothing, as only its address matters: the layer below has to be given this
  // very object and not a wrapper around it.
  struct : emuboard::DatagramReceiver {
    void datagram(std::span<const std::uint8_t>, const emuboard::Origin&) override {}
    void unreachable(std::span<const std::uint8_t>, const emuboard::Origin&,
                     emuboard::ReportSource) override {}
  } receiver;
  rig.faulty->start(receiver);
  EXPECT_EQ(rig.below->receiver_, &receiver) << "what arrives goes up untouched";
  EXPECT_EQ(rig.faulty->descriptor(), Below::DESCRIPTOR) << "the poll set watches the socket";
  rig.faulty->serve(POLLIN);
  rig.faulty->serve(POLLERR);
  EXPECT_EQ(rig.below->served_, (std::vector<short>{POLLIN, POLLERR}));
  rig.faulty->stop();
  EXPECT_EQ(rig.below->receiver_, nullptr);
  // A copy sent again from above is not a datagram of its own for the faults.
  rig.faulty->send_again(PEER, FRAME, "why");
  // With loss at 100 percent and no draws in the script, the copy gets through only if send_again
  // passes the faults by. Its note also has to arrive unchanged.
  EXPECT_EQ(rig.sent, (std::vector<Below::Sent>{{PEER, FRAME, "why"}}));
}

// A seed gives the same draws every time, all of them 0-99, and about the share asked for.
TEST(emuboard_faulty_datagrams, TheDrawsOfASeedAreTheSameEveryTime) {
  constexpr int DRAWS = 10000;
  FaultyDatagrams::Draw first = FaultyDatagrams::random_draw(7);
  FaultyDatagrams::Draw again = FaultyDatagrams::random_draw(7);
  FaultyDatagrams::Draw other = FaultyDatagrams::random_draw(8);
  std::set<int> values;
  int under_30 = 0;
  int differences = 0;
  // The three generators advance in step, so each round compares draws at the same position. The
  // assertion stops at the first mismatch rather than reporting thousands.
  for (int i = 0; i < DRAWS; ++i) {
    const int draw = first();
    ASSERT_EQ(again(), draw) << "draw " << i;
    if (other() != draw) ++differences;
    values.insert(draw);
    if (draw < 30) ++under_30;
  }
  // A hundred different whole numbers with 0 as the lowest and 99 as the highest can only be all
  // of 0-99.
  EXPECT_EQ(values.size(), 100u);
  EXPECT_EQ(*values.begin(), 0);
  EXPECT_EQ(*values.rbegin(), 99);
  // Two independent even draws from 0-99 differ 99 times in 100, about 9900 here, so half leaves
  // ample room.
  EXPECT_GT(differences, DRAWS / 2) << "another seed draws otherwise";
  // The expected count is 10000 * 30 / 100 = 3000. The standard deviation of an even draw is about
  // 46, so 200 allows for more than four of them.
  EXPECT_NEAR(under_30, 3000, 200) << "30 in 100 of the draws are under 30";
}

}  // namespace
