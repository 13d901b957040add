#include "goodstation/goodstation.h"
#include "lanboard/lanboard.h"
#include "machine/program.h"

const machine::Program machine::program = {"goodstation", goodstation_main, TICK_INTERRUPT};
