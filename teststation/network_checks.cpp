// Transporter and network checks: the version number, the station number line, the echo
// sweep, and the Test Station's half of the message round trip.
#include "lanboard/lanboard.h"
#include "machine/dos.h"
#include "teststation/teststation.h"

namespace {
constexpr std::uint8_t MESSAGE_DESTINATIONS = 1;  // the pass runs once: station 0
constexpr char LAN_FILE[] = "LAN.TXT";
constexpr int DOS_FAILED = -1;
// The message buffer that tests 9 and 10 share, for the whole run.
std::uint8_t message_buffer[MESSAGE_SIZE];

}  // namespace

// Shows whatever run_command returns, in hex and straight after the test 4 title; no value counts
// as a failure here, so the run goes on.
void test_version_number() {
  command_block.command = LAN_CMD_VERSION;
  command_block.result_address[0] = 0x00;
  command_block.result_address[1] = 0x00;
  // Only the low byte of the result area is passed and the two bytes above it are zero, so the
  // area has to lie below 0x100.
  command_block.result_address[2] = BOARD_RESULT_AREA & 0xFF;
  command_block.target = LAN_VERSION_TARGET;
  command_block.data_address[0] = 0x00;
  command_block.data_address[1] = 0x00;
  const std::uint8_t version = run_command(BOARD_COMMAND_AREA, BOARD_RESULT_AREA);
  dos::printf("%x \n\n", version);
}

void print_station_number(std::uint8_t station) {
  dos::printf(" The station number is                             %d\n\n", station);
}

void test_echo_sweep() {
  for (std::uint8_t station = 0; station < STATION_SWEEP_END; ++station) {
    // A station that does not answer prints nothing and is no failure; the sweep just moves on to
    // the next number.
    if (lan_echo(station) == 0) {
      dos::printf("**** Station     %d        is PRESENT\n\n", station);
    }
  }
}

void test_send_message() {
  for (std::uint8_t station = 0; station < MESSAGE_DESTINATIONS; ++station) {
    const int file = dos::open_text(LAN_FILE);
    if (file == DOS_FAILED) {
      dos::printf("** Error LAN.TXT Test file not found on looged on disk\n");
      dos::exit();
    }
    if (dos::lseek(file, 0, dos::SEEK_FROM_START) == DOS_FAILED) {
      dos::printf("\n Seek error\n");
      dos::exit();
    }
    // Reads at most MESSAGE_SIZE bytes, so only the start of a longer file is sent. The file is
    // closed before the count is examined, which covers the empty and failed cases too.
    const int count = dos::read(file, message_buffer, MESSAGE_SIZE);
    dos::close(file);
    // An empty file sends nothing and prints no verdict; the sequence still goes on to wait for a
    // message in test 10.
    if (count == 0) return;
    if (count == DOS_FAILED) {
      dos::printf("Read error\n");
      dos::exit();
    }
    // The cast keeps the count's value because 0 and DOS_FAILED have already been dealt with
    // above.
    if (lan_send(MESSAGE_SOCKET, station, static_cast<std::uint16_t>(count), message_buffer) != 0) {
      dos::printf("**Error message not acknowledged - transporter return code = %x \n\n",
                  last_result);
      dos::exit();
    }
    dos::printf("Data transmitted OK\n");
  }
}

// Receives into the buffer test 9 sent from, overwriting that text, so the sent message is no
// longer available afterwards.
void test_wait_message() {
  const std::uint8_t sender = lan_receive(MESSAGE_SOCKET, MESSAGE_SIZE, message_buffer);
  if (sender == LAN_FAILED) {
    dos::printf("Failed during receive transporter return code %x \n", last_result);
    dos::exit();
  }
  dos::printf("Received a message from %d \n", sender);
  // The length goes along with the buffer because nothing here puts a terminator after the
  // received bytes.
  dos::print_text("%-256s\n", message_buffer, received_length);
  dos::printf("\nEnd of message\n");
}
