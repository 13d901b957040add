// The recorders attached at the datagram layer: every datagram a station sends, and every one
// it takes, goes to the trace as a frame line and to the capture as a packet between the two
// addresses; one the loss fault drops goes to the trace alone. A datagram the station protocol
// dropped goes to the trace's folded line of its reason, and to the capture only as a sample:
// at most DROPPED_SAMPLE_PER_SECOND a second, so that a flood of junk cannot fill the capture
// with itself.
#pragma once

#include <chrono>

#include "emuboard/network/faulty_datagrams.h"
#include "emuboard/network/udp_datagrams.h"
#include "emuboard/recorders/capture.h"
#include "emuboard/recorders/trace.h"

namespace emuboard {

inline constexpr int DROPPED_SAMPLE_PER_SECOND = 16;

class DatagramRecorder final : public DatagramObserver, public LossObserver {
 public:
  // Either may be null; each must outlive the recorder.
  DatagramRecorder(Trace* trace, Capture* capture) : trace_(trace), capture_(capture) {}

  void sent(const StationAddress& from, const StationAddress& to,
            std::span<const std::uint8_t> bytes, std::string_view note) override;
  void lost(std::span<const std::uint8_t> bytes, std::string_view why) override;
  void received(const sockaddr_storage& from, const StationAddress& to,
                std::span<const std::uint8_t> bytes, Fate fate) override;
  void refused(std::span<const std::uint8_t> bytes, std::string_view why) override;
  void note(std::string_view text) override;

 private:
  // Whether a dropped datagram goes to the capture; on the receive thread only.
  bool sampled();

  Trace* trace_;
  Capture* capture_;
  std::chrono::steady_clock::time_point sample_start_;
  int sampled_ = 0;
};

}  // namespace emuboard
