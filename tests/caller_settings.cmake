# Read by ctest before it runs the tests: the LANBOARD_* settings of a user who exported each
# of them, in ctest's own environment and so in every test's. Each would make a test or a
# program go wrong, should it reach one: another port base and tick rate, a station, a fault,
# and files that cannot be made or read.
set(ENV{LANBOARD_PORT_BASE} 58304)
set(ENV{LANBOARD_TICK_HZ} 500)
set(ENV{LANBOARD_STATION} 63)
set(ENV{LANBOARD_FAULTS} no-board)
set(ENV{LANBOARD_TRACE} /nonexistent/lanboard.trace)
set(ENV{LANBOARD_CAPTURE} /nonexistent/lanboard.pcap)
set(ENV{LANBOARD_NETWORK} /nonexistent/lanboard.net)
set(ENV{LANBOARD_KEY_FILE} /nonexistent/lanboard.key)
