# Free station ports for a test that runs the real programs, for `source`-ing.
#
#   claim_ports    sets `base` to a port base whose 64 station ports are free, held for this
#                  run as the unit tests hold theirs (the TCP port at the base, by a process
#                  whose id is added to `pids`, for the caller to end); uses the folder `work`
#                  and calls `failed` when no range is free.

claim_ports() {
  python3 -c '
import random, signal, socket, sys
LOWEST, STATIONS, DEFAULT_BASE = 20032, 64, 30100
BASES = (DEFAULT_BASE - LOWEST) // STATIONS
def udp_free(base):
    for station in range(STATIONS):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind(("127.0.0.1", base + station))
            except OSError:
                return False
    return True
first = random.randrange(BASES)
for tried in range(BASES):
    base = LOWEST + (first + tried) % BASES * STATIONS
    claim = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        claim.bind(("127.0.0.1", base))
    except OSError:
        claim.close()
        continue
    if udp_free(base):
        print(base, flush=True)
        signal.pause()
    claim.close()
sys.exit("no free range of station ports")
' >"$work/base" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/base" ] && break
    sleep 0.05
  done
  [ -s "$work/base" ] || failed "no free range of station ports"
  base=$(cat "$work/base")
}
