/*
 * Builds stations that talk over loopback UDP and lets a test count, disturb and imitate their
 * traffic. `Stations::make` stacks each one: the UDP layer, the faults around it, a `Tap` around
 * those, and a `StationLink` that owns the stack. `Stations` keeps plain pointers into that stack,
 * keyed by the link's address, so counters can be read and reports injected only while the link
 * lives. `RawSocket`, `encoded` and `header_of` let a test play a peer by hand, and `Inbox`
 * gathers deliveries under a lock.
 */
#include "network_support.h"

#include "emuboard/network/frame_seal.h"
#include "support/port_range.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace network_testing {
namespace {

using Clock = std::chrono::steady_clock;

// The bytes count up from the seed, wrapping past 255: seed 1 gives 1, 2, 3 and so on, seed 2
// gives 2, 3, 4, so the two keys differ at each position.
emuboard::FrameKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, emuboard::FRAME_KEY_SIZE> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return emuboard::FrameKey(bytes);
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference can be held freely, by
// stations and by `encoded`'s default argument alike.
const emuboard::FrameKey& test_key() {
  static const emuboard::FrameKey key = key_of(1);
  return key;
}

const emuboard::FrameKey& other_key() {
  static const emuboard::FrameKey key = key_of(2);
  return key;
}

std::unique_ptr<emuboard::StationLink> Stations::station(std::uint8_t number,
                                                         std::uint8_t loss_percent,
                                                         std::uint8_t duplicate_percent) {
  emuboard::UdpSettings settings;
  settings.station = number;
  settings.network = emuboard::StationTable::loopback(ports_.base());
  // The percentages go into the faults by position, loss first.
  return make(settings, std::nullopt, {loss_percent, duplicate_percent});
}

std::unique_ptr<emuboard::StationLink> Stations::station_of(std::uint8_t number,
                                                            std::string_view table) {
  emuboard::UdpSettings settings;
  settings.station = number;
  settings.network = emuboard::StationTable::parse(table, "test table", ports_.base(), number);
  return make(settings);
}

// The UDP layer behind its faults, with a way in for the reports the network would hand up: a
// report waits in the tap until the station's processor next serves its layer, as one that the
// host has queued does, in the middle of an exchange too.
class Stations::Tap final : public emuboard::Datagrams {
 public:
  Tap(std::unique_ptr<emuboard::FaultyDatagrams> layer, bool far_from_the_others)
      : layer_(std::move(layer)), far_from_the_others_(far_from_the_others) {}

  std::uint8_t station() const override { return layer_->station(); }
  // The receiver is noted before the layer starts, so a report can be handed up as soon as the
  // layer is served.
  void start(emuboard::DatagramReceiver& receiver) override {
    receiver_ = &receiver;
    layer_->start(receiver);
  }
  // The layer stops while the receiver is still known; from then on waiting reports stay in the
  // queue.
  void stop() override {
    layer_->stop();
    receiver_ = nullptr;
  }
  int descriptor() const override { return layer_->descriptor(); }
  // Reports go up ahead of whatever the layer itself has to serve in the same round.
  void serve(short events) override {
    hand_up_reports();
    layer_->serve(events);
  }
  bool reaches(std::uint8_t station) const override { return layer_->reaches(station); }
  // A far station counts just its own number as on this host, whatever the layer below would
  // answer.
  bool on_this_host(std::uint8_t station) const override {
    return far_from_the_others_ ? station == layer_->station() : layer_->on_this_host(station);
  }
  // Counts above the faults: a datagram they then lose still counts, and one they duplicate counts
  // once.
  void send(std::uint8_t station, std::span<const std::uint8_t> bytes) override {
    ++sent_to_[station];
    layer_->send(station, bytes);
  }

  const emuboard::FaultyDatagrams& layer() const { return *layer_; }
  std::uint64_t sent_to(std::uint8_t station) const { return sent_to_[station]; }
  // From any thread: returns once the layer has handed the report up on `processor`.
  void report(emuboard::Processor& processor, std::span<const std::uint8_t> returned,
              std::uint8_t to, emuboard::ReportSource source) {
    // Copies the returned bytes, since the report may outlast the caller's span if the wait below
    // times out.
    Report report{{returned.begin(), returned.end()}, to, source, {}};
    // The future has to be taken before the report, promise included, is moved into the queue.
    std::future<void> handed_up = report.handed_up.get_future();
    {
      const std::lock_guard lock(reports_mutex_);
      reports_.push_back(std::move(report));
    }
    // Rung after the report is queued and the lock released, so a processor that wakes at once
    // finds it there.
    processor.ring();
    if (handed_up.wait_for(PATIENCE) != std::future_status::ready) {
      throw std::runtime_error("the station's layer did not hand the report up");
    }
  }

 private:
  struct Report {
    std::vector<std::uint8_t> returned;
    std::uint8_t to;
    emuboard::ReportSource source;
    // Fulfilled by `hand_up_reports`; it also makes a report movable but not copyable.
    std::promise<void> handed_up;
  };

  // Where a returned datagram went.
  class At final : public emuboard::Origin {
   public:
    explicit At(std::uint8_t station) : station_(station) {}
    bool is_station(std::uint8_t station) const override { return station == station_; }
    void judged(emuboard::Fate) const override {}  // a report is never judged

   private:
    std::uint8_t station_;
  };

  // Takes the whole queue under the lock and calls the receiver without it, so a test's thread can
  // queue another report meanwhile.
  void hand_up_reports() {
    if (receiver_ == nullptr) return;
    std::vector<Report> reports;
    {
      const std::lock_guard lock(reports_mutex_);
      reports.swap(reports_);
    }
    for (Report& report : reports) {
      // The `At` is a temporary that ends with this call, so the receiver may use the origin
      // during it but not keep it.
      receiver_->unreachable(report.returned, At(report.to), report.source);
      // Set after the receiver has returned, which is what lets `report` promise that the station
      // has taken the report.
      report.handed_up.set_value();
    }
  }

  std::unique_ptr<emuboard::FaultyDatagrams> layer_;
  const bool far_from_the_others_;
  // One slot for each value of a `std::uint8_t`, so a station number cannot index past the end.
  std::array<std::atomic<std::uint64_t>, 256> sent_to_{};  // sent on the processor, read anywhere
  // Null except between `start` and `stop`.
  emuboard::DatagramReceiver* receiver_ = nullptr;
  std::mutex reports_mutex_;  // guards the reports made from the tests' threads
  std::vector<Report> reports_;
};

std::unique_ptr<emuboard::StationLink> Stations::station_telling(std::uint8_t number,
                                                                 emuboard::KeyMismatch mismatch) {
  emuboard::UdpSettings settings;
  settings.station = number;
  settings.network = emuboard::StationTable::loopback(ports_.base());
  return make(settings, std::nullopt, {}, false, std::move(mismatch));
}

std::unique_ptr<emuboard::StationLink> Stations::station_far_from_the_others(std::uint8_t number) {
  emuboard::UdpSettings settings;
  settings.station = number;
  settings.network = emuboard::StationTable::loopback(ports_.base());
  return make(settings, std::nullopt, {}, true);
}

std::unique_ptr<emuboard::StationLink> Stations::station_with_boot(std::uint8_t number,
                                                                   std::uint64_t boot) {
  emuboard::UdpSettings settings;
  settings.station = number;
  settings.network = emuboard::StationTable::loopback(ports_.base());
  return make(settings, boot);
}

std::unique_ptr<emuboard::StationLink> Stations::make(const emuboard::UdpSettings& settings,
                                                      std::optional<std::uint64_t> boot,
                                                      const emuboard::DatagramFaults& faults,
                                                      bool far_from_the_others,
                                                      emuboard::KeyMismatch mismatch) {
  auto udp = std::make_unique<emuboard::UdpDatagrams>(settings);
  // Taken before ownership moves into the faults; the object stays at its address, so the pointer
  // holds as long as the link does.
  const emuboard::UdpDatagrams* layer = udp.get();
  // The draws of each station's faults follow from its number, the same in every run.
  auto tap = std::make_unique<Tap>(
      std::make_unique<emuboard::FaultyDatagrams>(
          std::move(udp), faults, emuboard::FaultyDatagrams::random_draw(settings.station)),
      far_from_the_others);
  Tap* tapped = tap.get();
  auto link = std::make_unique<emuboard::StationLink>(std::move(tap), test_key(), clock, boot,
                                                      nullptr, std::move(mismatch));
  // Entries are not removed with their link; a later link at the same address overwrites them
  // here.
  layers_[link.get()] = layer;
  taps_[link.get()] = tapped;
  return link;
}

// `at` throws `std::out_of_range` for a link that this object did not make.
emuboard::DatagramCounters Stations::datagrams(const emuboard::StationLink& station) const {
  return layers_.at(&station)->counters();
}

std::uint64_t Stations::sent_to(const emuboard::StationLink& station, std::uint8_t to) const {
  return taps_.at(&station)->sent_to(to);
}

emuboard::FaultCounters Stations::faults(const emuboard::StationLink& station) const {
  return taps_.at(&station)->layer().counters();
}

void Stations::report_unreachable(emuboard::StationLink& station,
                                  std::span<const std::uint8_t> returned, std::uint8_t to,
                                  emuboard::ReportSource source) {
  taps_.at(&station)->report(*station.processor(), returned, to, source);
}

RawSocket::RawSocket(std::optional<std::uint16_t> port)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0 || !testing_support::bind_loopback(fd_, port.value_or(0))) {
    // A constructor that throws gets no destructor call, so the socket is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind UDP port " + std::to_string(port.value_or(0)));
  }
}

RawSocket::~RawSocket() { ::close(fd_); }

void RawSocket::send_to(std::uint16_t port, std::span<const std::uint8_t> bytes) const {
  const sockaddr_in address = testing_support::loopback_address(port);
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot send to UDP port " + std::to_string(port));
  }
}

// Reads before it looks at the deadline, so a limit of 0 still yields a datagram that is already
// waiting. An empty datagram comes back as an empty vector, not as nothing.
std::optional<std::vector<std::uint8_t>> RawSocket::receive(milliseconds limit) const {
  const Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    // One byte over the largest frame: a longer datagram is cut to this size and still shows as
    // too long.
    std::vector<std::uint8_t> buffer(emuboard::FRAME_MAX_SIZE + 1);
    const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (size >= 0) {
      buffer.resize(static_cast<std::size_t>(size));
      return buffer;
    }
    // Rounds down to whole milliseconds, so less than one left counts as none.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The outcome of the wait is not looked at: ready, timed out or interrupted, the loop reads
    // again and then checks the time.
    pollfd ready{fd_, POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
}

std::vector<std::vector<std::uint8_t>> RawSocket::drain() const {
  std::vector<std::vector<std::uint8_t>> datagrams;
  while (std::optional<std::vector<std::uint8_t>> datagram = receive(milliseconds(0))) {
    datagrams.push_back(std::move(*datagram));
  }
  return datagrams;
}

std::vector<std::uint8_t> encoded(const emuboard::FrameHeader& header,
                                  std::span<const std::uint8_t> data,
                                  const emuboard::FrameKey& key) {
  emuboard::FrameBuffer buffer;
  // The inner call runs first and leaves the frame in the buffer; sealing then works on that
  // buffer and gives the size of the whole datagram.
  const std::size_t size =
      emuboard::FrameSeal(key).seal(buffer, emuboard::encode_frame(header, data, buffer));
  return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(size));
}

// Takes the result of `RawSocket::receive` as it is, nothing included. No key is involved, so a
// frame sealed under another key can still give its header.
std::optional<emuboard::FrameHeader> header_of(
    const std::optional<std::vector<std::uint8_t>>& datagram) {
  if (!datagram) return std::nullopt;
  const emuboard::DecodedFrame frame = emuboard::decode_frame(*datagram);
  if (frame.error != emuboard::FrameError::none) return std::nullopt;
  return frame.header;
}

// The callback holds `this`, so the inbox must outlive the link that calls it. The data is copied
// because the span belongs to the caller.
emuboard::NetworkLink::Delivery Inbox::delivery() {
  return [this](std::uint8_t source, std::span<const std::uint8_t> data) {
    const std::lock_guard lock(mutex_);
    messages_.push_back(Message{source, std::vector<std::uint8_t>(data.begin(), data.end())});
  };
}

// Returns a copy made under the lock, which later deliveries do not change.
std::vector<Inbox::Message> Inbox::messages() const {
  const std::lock_guard lock(mutex_);
  return messages_;
}

std::size_t Inbox::size() const {
  const std::lock_guard lock(mutex_);
  return messages_.size();
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace network_testing
