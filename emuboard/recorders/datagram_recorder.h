// The recorders attached at the datagram layer: every datagram a station sends and receives
// goes to the trace as a frame line and to the capture as a packet between the two addresses;
// one the loss fault drops goes to the trace alone.
#pragma once

#include "emuboard/network/faulty_datagrams.h"
#include "emuboard/network/udp_datagrams.h"
#include "emuboard/recorders/capture.h"
#include "emuboard/recorders/trace.h"

namespace emuboard {

class DatagramRecorder final : public DatagramObserver, public LossObserver {
 public:
  // Either may be null; each must outlive the recorder.
  DatagramRecorder(Trace* trace, Capture* capture) : trace_(trace), capture_(capture) {}

  void sent(const StationAddress& from, const StationAddress& to,
            std::span<const std::uint8_t> bytes, std::string_view note) override;
  void lost(std::span<const std::uint8_t> bytes, std::string_view why) override;
  void received(const sockaddr_storage& from, const StationAddress& to,
                std::span<const std::uint8_t> bytes) override;
  void refused(std::span<const std::uint8_t> bytes, std::string_view why) override;
  void note(std::string_view text) override;

 private:
  Trace* trace_;
  Capture* capture_;
};

}  // namespace emuboard
