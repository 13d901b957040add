// The Test Station as a binary: its main routine and timer interrupt, what it tells of itself
// on the command line, and the markers of its screen from which a run's results are read.
#include "run/program.h"
#include "lanboard/lanboard.h"
#include "teststation/teststation.h"

namespace {

using run::Mark;

// Each test begins with its heading; a verdict, a failure line or the closing banner follows.
// Test 4 shows the version number and test 8 each station present.
constexpr run::ScreenMarker SCREEN[] = {
    {Mark::heading, " TEST 1 ::: ", 1, "Testing LAN board counters"},
    {Mark::heading, " TEST 2 ::: ", 2, "Testing LAN board memory stage 1"},
    {Mark::heading, " TEST 3 ::: ", 3, "Testing LAN board memory stage 2"},
    {Mark::heading, " TEST 4 ::: ", 4, "Attempt to read LAN version number"},
    {Mark::heading, " TEST 5 ::: ", 5, "Attempt to initialise LAN board"},
    {Mark::heading, " TEST 6 ::: ", 6, "Test board interrupt"},
    {Mark::heading, " TEST 7 ::: ", 7, "Test Wire Modification"},
    {Mark::heading, " TEST 8 ::: ", 8, "Send echo packets to all stations"},
    {Mark::sweep, " TEST 8 ::: ", STATION_SWEEP_END},
    {Mark::heading, " TEST 9 ::: ", 9, "Send a message to station 0"},
    {Mark::heading, " TEST 10 ::: ", 10, "Wait for a message from another station"},
    {Mark::passed, "PASSED\n"},
    {Mark::failed, "FAILED\n"},
    {Mark::failed_at, "FAILED at location "},
    {Mark::station, " The station number is"},
    {Mark::version, "LAN version number  =  "},
    {Mark::present, "**** Station     "},
    {Mark::failed, "** Error LAN.TXT Test file not found on looged on disk\n"},
    {Mark::failed, " Seek error\n"},
    {Mark::failed, "Read error\n"},
    {Mark::failed_code, "**Error message not acknowledged - transporter return code = "},
    {Mark::passed, "Data transmitted OK\n"},
    {Mark::failed_code, "Failed during receive transporter return code "},
    {Mark::passed, "End of message\n"},
    {Mark::success, " *****     BOARD IS OK     *****\n"},
};

// Test 9 sends its message up to send_attempts times while no Good Station answers.
constexpr run::LongWait SENDS{9, &send_attempts};

}  // namespace

const run::Program run::program = {
    {
        "teststation",
        "[--replay FILE [--stop-at STEP] | --help | --version]",
        "Runs the Test Station's ten-test battery on the board under test, here an emulated "
        "board: its address counter, its memory, the transporter's version, initialisation, "
        "the board interrupt, the wire modification, an echo sweep over all 64 stations, and a "
        "message sent to the Good Station at station 0 and its reply. Test 9 sends the start "
        "of LAN.TXT in the current directory. The first failure ends the run. With no "
        "arguments it runs as it always did.",
        "1",
        TEST_STATION_TITLE,
        true,
        false,
    },
    teststation_main,
    TICK_INTERRUPT,
    SCREEN,
    &SENDS,
};
