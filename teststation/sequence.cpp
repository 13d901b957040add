// The test sequence and its console presentation: titles, verdicts in reverse video, the
// failure banners, and the end of the run at the first failure.
#include "lanboard/lanboard.h"
#include "machine/dos.h"
#include "teststation/teststation.h"

namespace {

// The start of each title, up to the colons, is also a heading marker in the SCREEN table of
// program.cpp, so the two must change together. Test 4's title also ends with the marker after
// which the version number is read.
constexpr char TEST_1_TITLE[] = " TEST 1 ::: Testing LAN board counters             ";
constexpr char TEST_2_TITLE[] = " TEST 2 ::: Testing LAN board memory  stage 1      ";
constexpr char TEST_3_TITLE[] = " TEST 3 ::: Testing LAN board memory  stage 2      ";
constexpr char TEST_4_TITLE[] = " TEST 4 ::: Attempt to read LAN version number  =  ";
constexpr char TEST_5_TITLE[] = " TEST 5 ::: Attempt to initialise LAN board        ";
constexpr char TEST_6_TITLE[] = " TEST 6 ::: Test board interrupt                   ";
constexpr char TEST_7_TITLE[] = " TEST 7 ::: Test Wire Modification\t\t    ";
constexpr char TEST_8_TITLE[] = " TEST 8 ::: Send echo packets to all stations \n\n";
constexpr char TEST_9_TITLE[] = " TEST 9 ::: Send a message to station 0\n\n";
constexpr char TEST_10_TITLE[] = " TEST 10 ::: Wait for a message from another station\n\n";

// The lengths leave out the terminating zero, and a tab counts as one character: title 7 is 34
// characters, two tabs and four spaces, making 40.
static_assert(sizeof TEST_1_TITLE - 1 == 51 && sizeof TEST_6_TITLE - 1 == 51);
static_assert(sizeof TEST_7_TITLE - 1 == 40 && sizeof TEST_8_TITLE - 1 == 48);
static_assert(sizeof TEST_9_TITLE - 1 == 41 && sizeof TEST_10_TITLE - 1 == 54);

// Three spacings of one banner; each "%s" takes ESC_REVERSE_OFF.
constexpr char BANNER_A[] = "%s\n\n *****    BOARD HAS FAILED    *****";
constexpr char BANNER_B[] = "%s\n\n *****     BOARD HAS FAILED     *****";
constexpr char BANNER_C[] = "%s\n\n *****    BOARD HAS FAILED     *****";
constexpr char BOARD_IS_OK[] = " *****     BOARD IS OK     *****\n";

// Leaves reverse video on for the verdict, so each call needs an end_verdict after it. The title
// is printed before the check runs and stays visible while it does.
void begin_verdict(const char* title) {
  dos::printf("%s", title);
  dos::printf("%s", ESC_REVERSE_ON);
}

// Shows the verdict of a check; a failure shows the banner and ends the run.
void end_verdict(bool passed, const char* banner) {
  if (passed) {
    dos::printf("PASSED\n");
    dos::printf("%s", ESC_REVERSE_OFF);
    return;
  }
  dos::printf("FAILED\n");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The banner is itself the format, and its one "%s" comes first, so reverse video is switched
  // off before the banner's text appears.
  dos::printf(banner, ESC_REVERSE_OFF);
#pragma GCC diagnostic pop
  dos::exit();
}

// Has no verdict to pass on: test_memory prints PASSED itself, or prints the failing location and
// ends the run, in which case no banner follows.
void memory_stage(const char* title, std::uint16_t start) {
  dos::printf("%s", title);
  dos::printf("%s", ESC_REVERSE_ON);
  test_memory(start, MEMORY_WORDS);
  dos::printf("%s", ESC_REVERSE_OFF);
}

}  // namespace

void teststation_main() {
  dos::printf("%s", ESC_CLEAR_SCREEN);
  dos::printf("%s", TEST_STATION_TITLE);

  begin_verdict(TEST_1_TITLE);
  end_verdict(test_counters() == COUNTER_TEST_ADDRESS, BANNER_A);

  memory_stage(TEST_2_TITLE, MEMORY_STAGE_1_START);
  // Stage 1 writes 0x0000 to 0x07FF, leaving the top five bits of each word zero; stage 2 covers
  // the same locations with 0xEFFF to 0xF7FE, which sets each of those bits in some words.
  memory_stage(TEST_3_TITLE, MEMORY_STAGE_2_START);

  dos::printf("%s", TEST_4_TITLE);
  test_version_number();

  begin_verdict(TEST_5_TITLE);
  const std::uint8_t station = lan_initialise();
  // The return value is either a station number or LAN_FAILED. Since a failure ends the run here,
  // print_station_number only gets a real number.
  end_verdict(station != LAN_FAILED, BANNER_B);
  print_station_number(station);

  begin_verdict(TEST_6_TITLE);
  end_verdict(test_interrupt() == INTERRUPT_HANDLED, BANNER_C);

  begin_verdict(TEST_7_TITLE);
  end_verdict(test_wire_modification() != 0, BANNER_A);

  dos::printf("%s", TEST_8_TITLE);
  test_echo_sweep();
  dos::printf("%s", TEST_9_TITLE);
  test_send_message();
  dos::printf("%s", TEST_10_TITLE);
  test_wait_message();

  // Reached only if no check ended the run. Absent stations in the sweep, or an empty LAN.TXT, do
  // not prevent it.
  dos::printf("%s", BOARD_IS_OK);
}
