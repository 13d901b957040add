// The Good Station: the partner that answers one message.
#pragma once

#include <cstdint>

void goodstation_main();

inline constexpr char GOOD_STATION_TITLE[] =
    " Kavrion Transporter Test Program - Good Station  v2.1 \n\n\n";
