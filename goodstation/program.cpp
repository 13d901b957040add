// The Good Station as a binary: its main routine and timer interrupt, what it tells of itself
// on the command line, and the markers of its screen from which a run's results are read.
#include "run/program.h"
#include "goodstation/goodstation.h"
#include "lanboard/lanboard.h"

namespace {

using run::Mark;

// Three steps: the board's initialisation, the wait for a message, and the answer to its
// sender; the run succeeds when the answer is sent.
constexpr run::ScreenMarker SCREEN[] = {
    {Mark::heading, " Power up initialisation of board", 1, "Power up initialisation of board"},
    {Mark::passed, "PASSED\n"},
    {Mark::failed, "FAILED\n"},
    {Mark::station, " Station initialised number is"},
    {Mark::heading, " Waiting for a message from another station\n", 2,
     "Wait for a message from another station"},
    {Mark::failed_code, "**** Failed during receive "},
    {Mark::passed, " Received a message from Station"},
    {Mark::heading, "End of message\n", 3, "Answer the sender with LAN.TXT"},
    {Mark::failed, "Test file not found \n"},
    {Mark::failed, " Seek error\n"},
    {Mark::failed, "Error during read\n"},
    {Mark::failed_code, "Failed to transmit "},
    {Mark::success, "Data transmitted OK\n"},
};

}  // namespace

const run::Program run::program = {
    {
        "goodstation",
        "[--replay FILE [--stop-at STEP] | --help | --version]",
        "Runs the Good Station, the partner of the Test Station's message tests, at station 0 "
        "on an emulated board: it waits for one message (200 ticks, about 11 seconds), shows "
        "it, and answers its sender with the start of LAN.TXT in the current directory. With "
        "no arguments it runs as it always did.",
        "0",
        GOOD_STATION_TITLE,
        true,
        false,
    },
    goodstation_main,
    TICK_INTERRUPT,
    SCREEN,
    nullptr,
};
