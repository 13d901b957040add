// The Good Station's one pass: initialise, wait for a message, show it, and answer its sender
// with the start of this station's own LAN.TXT.
#include "goodstation/goodstation.h"
#include "lanboard/lanboard.h"
#include "machine/dos.h"

namespace {
// Padded to 51 columns, which the assertion below holds, so the verdict printed after it starts in
// column 52; the escape sequence between them is no printed text.
constexpr char POWER_UP_LINE[] = " Power up initialisation of board                  ";
constexpr char LAN_FILE[] = "LAN.TXT";
constexpr int DOS_FAILED = -1;
static_assert(sizeof POWER_UP_LINE - 1 == 51);
// The one message: received, then overwritten by the file's text that answers it.
std::uint8_t message_buffer[MESSAGE_SIZE];

}  // namespace

// Every failure up to the send prints its line and leaves through dos::exit, and the steps after
// it rely on that call not returning.
void goodstation_main() {
  dos::printf("%s", ESC_CLEAR_SCREEN);
  dos::printf("%s", GOOD_STATION_TITLE);

  dos::printf("%s", POWER_UP_LINE);
  dos::printf("%s", ESC_REVERSE_ON);
  const std::uint8_t station = lan_initialise();
  if (station == LAN_FAILED) {
    dos::printf("FAILED\n\n");
    dos::exit();
  }
  dos::printf("PASSED\n\n");
  dos::printf("%s", ESC_REVERSE_OFF);
  dos::printf(" Station initialised number is                     %d", station);
  dos::printf("\n\n");

  dos::printf(" Waiting for a message from another station\n\n");
  const std::uint8_t sender = lan_receive(MESSAGE_SOCKET, MESSAGE_SIZE, message_buffer);
  if (sender == LAN_FAILED) {
    // After a timeout this shows fd, the RESULT_TIMED_OUT that lan_receive leaves in last_result.
    dos::printf("**** Failed during receive %x \n\n", last_result);
    dos::exit();
  }
  dos::printf(" Received a message from Station                  %d \n", sender);
  // The length goes along because the buffer holds raw bytes with no terminator; lan_receive has
  // capped it at MESSAGE_SIZE.
  dos::print_text("%-256s\n", message_buffer, received_length);
  dos::printf("End of message\n");

  const int file = dos::open_text(LAN_FILE);
  if (file == DOS_FAILED) {
    dos::printf("Test file not found \n");
    dos::exit();
  }
  if (dos::lseek(file, 0, dos::SEEK_FROM_START) == DOS_FAILED) {
    dos::printf("\n Seek error\n");
    dos::exit();
  }
  // This overwrites the received message, so it must follow the display above; the sender's number
  // survives in its own variable.
  const int count = dos::read(file, message_buffer, MESSAGE_SIZE);
  // An empty file ends the run here, with nothing sent.
  if (count == 0) dos::exit();
  if (count == DOS_FAILED) {
    dos::printf("Error during read\n");
    dos::exit();
  }
  dos::print_text(" message is :%-256s\n", message_buffer, static_cast<std::uint16_t>(count));

  if (lan_send(MESSAGE_SOCKET, sender, static_cast<std::uint16_t>(count), message_buffer) != 0) {
    dos::printf("\nFailed to transmit %x \n", last_result);
  } else {
    dos::printf("Data transmitted OK\n");
  }
  dos::close(file);
}
