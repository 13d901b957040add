#include "lanboard/lanboard.h"
#include "machine/program.h"
#include "teststation/teststation.h"

const machine::Program machine::program = {"teststation", teststation_main, TICK_INTERRUPT};
