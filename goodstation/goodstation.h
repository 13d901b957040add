// The Good Station: the partner that answers one message.
#pragma once

#include <cstdint>

void goodstation_main();
