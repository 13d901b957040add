// Floods UDP ports on 127.0.0.1 with junk datagrams at a given rate, for the recorders' flood
// measurement (scripts/flood-roundtrip): half of them frames of the current version with a code
// no key made, half not frames at all, as an outsider without the key would send them.
//
//   flooder RATE SECONDS PORT...   RATE datagrams a second to each port, one thread per port
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t BATCH = 64;    // datagrams a system call
constexpr std::size_t SIZE = 96;     // bytes a datagram
constexpr std::uint8_t VERSION = 3;  // the frame version the boards take

void flood(std::uint16_t port, double rate, double seconds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::mt19937 random(port);
  std::array<std::array<std::uint8_t, SIZE>, BATCH> data{};
  std::array<iovec, BATCH> parts{};
  std::array<mmsghdr, BATCH> messages{};
  for (std::size_t i = 0; i < BATCH; ++i) {
    for (std::uint8_t& byte : data[i]) byte = static_cast<std::uint8_t>(random());
    if (i % 2 == 0) {
      data[i][0] = 'L', data[i][1] = 'A', data[i][2] = 'N', data[i][3] = 'B';
      data[i][4] = VERSION;
    }
    parts[i] = {data[i].data(), data[i].size()};
    messages[i].msg_hdr.msg_name = &to;
    messages[i].msg_hdr.msg_namelen = sizeof to;
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::uint64_t sent = 0;
  for (auto now = start; now < end; now = clock::now()) {
    const double due = rate * std::chrono::duration<double>(now - start).count();
    if (static_cast<double>(sent) >= due) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    const int done = ::sendmmsg(fd, messages.data(), BATCH, MSG_DONTWAIT);
    sent += done > 0 ? static_cast<std::uint64_t>(done) : BATCH;  // a full buffer drops them
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: flooder RATE SECONDS PORT...\n");
    return 2;
  }
  const double rate = std::atof(argv[1]);
  const double seconds = std::atof(argv[2]);
  std::vector<std::thread> threads;
  for (int i = 3; i < argc; ++i) {
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[i]));
    threads.emplace_back(flood, port, rate, seconds);
  }
  for (std::thread& thread : threads) thread.join();
  return 0;
}
