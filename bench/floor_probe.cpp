// The floors that the programs' costs are measured against, each the least a program doing the
// same work could pay on this host:
//
//   floor_probe serve [--mac] ADDRESS PORT SECONDS
//       answers every datagram to ADDRESS:PORT with the same bytes (with --mac, once it opens
//       under the seal of the frames, re-sealed with a fresh nonce), for SECONDS at most
//   floor_probe ping [--mac] [--size BYTES] [--rounds N] [--repeat R] TARGET...
//       R times: N rounds of one round trip to each TARGET (ADDRESS:PORT) in turn, each datagram
//       BYTES long (default 96, an echo frame), sealed and opened with --mac; prints the
//       microseconds of each repetition, one line each. Exits 1 when an answer does not come
//       within a second, or is not the one sent.
//   floor_probe sweep [--repeat R] ADDRESS CLOSED_PORT COUNT TARGET...
//       R times: to each of the COUNT ports from CLOSED_PORT on ADDRESS, where nothing listens,
//       one sealed echo-sized datagram and the read of the error the host queues for it; then
//       one authenticated round trip to each TARGET in turn. Prints the microseconds of each
//       repetition. Exits 1 when an error or an answer does not come within a second.
//   floor_probe pair [--size BYTES] [--rounds N] [--repeat R]
//       both ends of authenticated round trips in one process: a second thread answers on a
//       socket of its own on 127.0.0.1, as serve --mac does; prints the microseconds of each
//       repetition of N round trips, as ping --mac does. Pinned with taskset, both threads
//       share the one CPU.
//   floor_probe tick HZ SECONDS
//       a process woken by a periodic timer's signal at HZ, doing nothing else, for SECONDS
//   floor_probe run [--repeat R] PROGRAM [ARGUMENT...]
//       runs PROGRAM R times, one after another, its output to /dev/null; prints for each run
//       the microseconds from its start to its end and its peak resident memory in kilobytes.
//       Exits 1 when a run does not end with status 0.
//
// Addresses are numeric IPv4. The seal is the frames' (XChaCha20-Poly1305, IETF), under a fixed
// key: a floor needs the work of the seal, not its secrecy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t MAX_DATAGRAM = 4096;
constexpr int ANSWER_WAIT_MS = 1000;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "floor_probe: %s\n", why.c_str());
  std::exit(1);
}

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

[[noreturn]] void usage() {
  std::fputs(
      "usage: floor_probe serve [--mac] ADDRESS PORT SECONDS\n"
      "       floor_probe ping [--mac] [--size BYTES] [--rounds N] [--repeat R] TARGET...\n"
      "       floor_probe sweep [--repeat R] ADDRESS CLOSED_PORT COUNT TARGET...\n"
      "       floor_probe pair [--size BYTES] [--rounds N] [--repeat R]\n"
      "       floor_probe tick HZ SECONDS\n"
      "       floor_probe run [--repeat R] PROGRAM [ARGUMENT...]\n",
      stderr);
  std::exit(2);
}

long number(const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) usage();
  return value;
}

double fraction(const char* text, double low, double high) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= low && value <= high)) usage();
  return value;
}

sockaddr_in address_of(const std::string& address, long port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1) usage();
  return result;
}

sockaddr_in target_of(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) usage();
  const std::string port(text.substr(colon + 1));
  return address_of(std::string(text.substr(0, colon)), number(port.c_str(), 1, 65535));
}

int udp_socket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  return fd;
}

// The fixed key, and the seal of a datagram as a frame's: its first SEALED_AFTER bytes
// authenticated in the clear, a nonce after them (a count, never used twice), the rest
// encrypted, and the tag in its last bytes.
constexpr std::size_t SEALED_AFTER = 16;
constexpr std::size_t NONCE = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t SEAL_SIZE = SEALED_AFTER + NONCE + TAG;

const std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>& key() {
  static const std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> fixed = [] {
    std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    return bytes;
  }();
  return fixed;
}

void seal(unsigned char* data, std::size_t size) {
  static std::atomic<std::uint64_t> sealed_so_far{0};
  const std::uint64_t count = sealed_so_far.fetch_add(1, std::memory_order_relaxed);
  unsigned char* const nonce = data + SEALED_AFTER;
  std::memset(nonce, 0x5A, NONCE - sizeof count);
  std::memcpy(nonce + NONCE - sizeof count, &count, sizeof count);
  unsigned char* const body = nonce + NONCE;
  const std::size_t length = size - SEAL_SIZE;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
      body, body + length, nullptr, body, length, data, SEALED_AFTER, nullptr, nonce, key().data());
}

bool sealed(const unsigned char* data, std::size_t size) {
  if (size < SEAL_SIZE) return false;
  thread_local std::array<unsigned char, MAX_DATAGRAM> opened{};
  const unsigned char* const nonce = data + SEALED_AFTER;
  const std::size_t length = size - SEAL_SIZE;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
             opened.data(), nullptr, nonce + NONCE, length, nonce + NONCE + length, data,
             SEALED_AFTER, nonce, key().data()) == 0;
}

struct Options {
  bool mac = false;
  long size = 96;
  long rounds = 64;
  long repeat = 1;
};

// Takes the leading options of a command; returns the index of its first operand.
int options(int argc, char** argv, int first, Options& options) {
  int i = first;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string_view name = argv[i];
    if (name == "--mac") {
      options.mac = true;
    } else if (i + 1 < argc && name == "--size") {
      options.size = number(argv[++i], static_cast<long>(SEAL_SIZE), MAX_DATAGRAM);
    } else if (i + 1 < argc && name == "--rounds") {
      options.rounds = number(argv[++i], 1, 1000000);
    } else if (i + 1 < argc && name == "--repeat") {
      options.repeat = number(argv[++i], 1, 100000);
    } else {
      usage();
    }
  }
  return i;
}

// Answers sealed datagrams on `fd` until `end` (or, with `stop`, until it is set).
void answer_until(int fd, bool mac, Clock::time_point end, const std::atomic<bool>* stop) {
  std::array<unsigned char, MAX_DATAGRAM> buffer{};
  while (Clock::now() < end && (stop == nullptr || !stop->load())) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (got <= 0) continue;
    const auto size = static_cast<std::size_t>(got);
    if (mac) {
      if (!sealed(buffer.data(), size)) continue;
      buffer[0] ^= 1;  // an answer differs from its request, and carries a code of its own
      seal(buffer.data(), size);
    }
    sendto(fd, buffer.data(), size, 0, reinterpret_cast<const sockaddr*>(&peer), peer_size);
  }
}

int bound_socket(const sockaddr_in& self) {
  const int fd = udp_socket();
  if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) fail_errno("bind");
  return fd;
}

int serve(const Options& options, const char* address, const char* port, const char* seconds) {
  const int fd = bound_socket(address_of(address, number(port, 1, 65535)));
  answer_until(fd, options.mac, Clock::now() + std::chrono::seconds(number(seconds, 1, 3600)),
               nullptr);
  return 0;
}

// One round trip of a sealed request of `request.size()` bytes, numbered `sequence`, to
// `target`, its answer checked.
void round_trip(int fd, const sockaddr_in& target, std::vector<unsigned char>& request,
                std::vector<unsigned char>& answer, std::uint32_t sequence, bool mac) {
  const std::size_t size = request.size();
  std::memcpy(request.data() + 4, &sequence, sizeof sequence);
  if (mac) seal(request.data(), size);
  if (sendto(fd, request.data(), size, 0, reinterpret_cast<const sockaddr*>(&target),
             sizeof target) != static_cast<ssize_t>(size)) {
    fail_errno("sendto");
  }
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, ANSWER_WAIT_MS) <= 0) fail("no answer within a second");
  const ssize_t got = recv(fd, answer.data(), answer.size(), 0);
  if (got != static_cast<ssize_t>(size) ||
      std::memcmp(answer.data() + 4, &sequence, sizeof sequence) != 0 ||
      (mac && !sealed(answer.data(), size))) {
    fail("an answer that is not the one asked for");
  }
}

int ping(const Options& options, int argc, char** argv, int first) {
  if (first >= argc) usage();
  std::vector<sockaddr_in> targets;
  for (int i = first; i < argc; ++i) targets.push_back(target_of(argv[i]));
  const int fd = udp_socket();
  std::vector<unsigned char> request(static_cast<std::size_t>(options.size), 0x5A);
  std::vector<unsigned char> answer(MAX_DATAGRAM);
  std::uint32_t sequence = 0;
  for (long repetition = 0; repetition < options.repeat; ++repetition) {
    const auto start = Clock::now();
    for (long round = 0; round < options.rounds; ++round) {
      for (const sockaddr_in& target : targets) {
        round_trip(fd, target, request, answer, ++sequence, options.mac);
      }
    }
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start);
    std::printf("%.1f\n", took.count());
  }
  return 0;
}

// Sends one sealed datagram to a closed port and reads the error the host queued for it: at
// once when the host made the report while sending, as it does for a port of its own.
void closed_port(int fd, const sockaddr_in& target, std::vector<unsigned char>& request,
                 std::uint32_t sequence) {
  std::memcpy(request.data() + 4, &sequence, sizeof sequence);
  seal(request.data(), request.size());
  if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target),
             sizeof target) < 0) {
    fail_errno("sendto");
  }
  std::array<unsigned char, 576> returned{};
  alignas(cmsghdr) std::array<char, 512> control{};
  for (int tries = 0;; ++tries) {
    iovec part{returned.data(), returned.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
      const cmsghdr* header = CMSG_FIRSTHDR(&message);
      if (header == nullptr || header->cmsg_level != IPPROTO_IP ||
          header->cmsg_type != IP_RECVERR) {
        fail("an error that is not a network's report");
      }
      return;
    }
    if (tries > 0) fail("no error reported within a second");
    pollfd ready{fd, 0, 0};
    if (poll(&ready, 1, ANSWER_WAIT_MS) <= 0) fail("no error reported within a second");
  }
}

int sweep(const Options& options, int argc, char** argv, int first) {
  if (argc - first < 3) usage();
  const sockaddr_in closed = address_of(argv[first], 1);
  const long closed_first = number(argv[first + 1], 1, 65535);
  const long closed_count = number(argv[first + 2], 0, 65536 - closed_first);
  std::vector<sockaddr_in> targets;
  for (int i = first + 3; i < argc; ++i) targets.push_back(target_of(argv[i]));
  const int fd = udp_socket();
  const int on = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) fail_errno("IP_RECVERR");
  std::vector<unsigned char> request(static_cast<std::size_t>(options.size), 0x5A);
  std::vector<unsigned char> answer(MAX_DATAGRAM);
  std::uint32_t sequence = 0;
  for (long repetition = 0; repetition < options.repeat; ++repetition) {
    const auto start = Clock::now();
    for (long port = closed_first; port < closed_first + closed_count; ++port) {
      sockaddr_in target = closed;
      target.sin_port = htons(static_cast<std::uint16_t>(port));
      closed_port(fd, target, request, ++sequence);
    }
    for (const sockaddr_in& target : targets) {
      round_trip(fd, target, request, answer, ++sequence, true);
    }
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start);
    std::printf("%.1f\n", took.count());
  }
  return 0;
}

int pair(const Options& options) {
  sockaddr_in loopback = address_of("127.0.0.1", 1);
  loopback.sin_port = 0;
  const int answering = bound_socket(loopback);
  sockaddr_in target{};
  socklen_t target_size = sizeof target;
  if (getsockname(answering, reinterpret_cast<sockaddr*>(&target), &target_size) != 0) {
    fail_errno("getsockname");
  }
  std::atomic<bool> stop{false};
  std::thread answerer(
      [&] { answer_until(answering, true, Clock::now() + std::chrono::hours(1), &stop); });
  const int fd = udp_socket();
  std::vector<unsigned char> request(static_cast<std::size_t>(options.size), 0x5A);
  std::vector<unsigned char> answer(MAX_DATAGRAM);
  std::uint32_t sequence = 0;
  for (long repetition = 0; repetition < options.repeat; ++repetition) {
    const auto start = Clock::now();
    for (long round = 0; round < options.rounds; ++round) {
      round_trip(fd, target, request, answer, ++sequence, true);
    }
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start);
    std::printf("%.1f\n", took.count());
  }
  stop = true;
  answerer.join();
  return 0;
}

int tick(const char* hz_text, const char* seconds) {
  const double hz = fraction(hz_text, 0.1, 10000.0);
  const long limit = number(seconds, 1, 3600);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGALRM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  timer_t timer{};
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) fail_errno("timer_create");
  const auto period = static_cast<long>(1e9 / hz);
  itimerspec every{};
  every.it_interval.tv_sec = period / 1000000000;
  every.it_interval.tv_nsec = period % 1000000000;
  every.it_value = every.it_interval;
  if (timer_settime(timer, 0, &every, nullptr) != 0) fail_errno("timer_settime");
  const auto end = Clock::now() + std::chrono::seconds(limit);
  while (Clock::now() < end) {
    int signal = 0;
    sigwait(&signals, &signal);
  }
  return 0;
}

// A child made by fork, not posix_spawn: the peak resident memory that wait4 reports includes
// that of the memory the child had before its exec, which is all of ours where the child shares
// our memory (vfork, posix_spawn) and only our few private pages after a fork.
int run(const Options& options, int argc, char** argv, int first) {
  if (first >= argc) usage();
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) fail_errno("/dev/null");
  for (long repetition = 0; repetition < options.repeat; ++repetition) {
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child < 0) fail_errno("fork");
    if (child == 0) {
      dup2(null, STDOUT_FILENO);
      execvp(argv[first], argv + first);
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) fail_errno("wait4");
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail(std::string(argv[first]) + " did not end with status 0");
    }
    std::printf("%.1f %ld\n", took.count(), usage.ru_maxrss);
  }
  close(null);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  if (sodium_init() < 0) fail("libsodium cannot start");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string_view command = argv[1];
  Options chosen;
  const int first = options(argc, argv, 2, chosen);
  const int operands = argc - first;
  if (command == "serve" && operands == 3) {
    return serve(chosen, argv[first], argv[first + 1], argv[first + 2]);
  }
  if (command == "ping") return ping(chosen, argc, argv, first);
  if (command == "sweep") return sweep(chosen, argc, argv, first);
  if (command == "pair" && operands == 0) return pair(chosen);
  if (command == "tick" && operands == 2) return tick(argv[first], argv[first + 1]);
  if (command == "run") return run(chosen, argc, argv, first);
  usage();
}
