# Emulated hosts for tests of stations on several machines: network namespaces joined by a
# bridge in a namespace of its own, so nothing touches this machine's interfaces. Source this
# file from bash and run as root.
#
#   mh_can_run [delay]        0 when this machine can make the hosts (and delayed links); else
#                             says why on standard error
#   mh_start N [MS JITTER]    makes hosts 1..N; with MS and JITTER every host's link delays each
#                             frame MS +- JITTER milliseconds, each way. Stops everything again
#                             when the calling shell exits, also on failure or a signal.
#   mh_addr K                 host K's IPv4 address, 198.18.x.y in 198.18.0.0/15
#   mh_addr6 K                host K's IPv6 address, in 2001:2::/48
#   mh_ns K                   host K's namespace name
#   mh_run K CMD...           runs CMD in host K, waits for it, returns its status
#   mh_spawn K LOG CMD...     starts CMD in host K in the background (output to LOG); its
#                             process id is left in MH_PID; mh_stop ends it. Call it from the
#                             shell that called mh_start, not from a subshell ($(...), a pipe),
#                             and without job control (set -m)
#   mh_kill PID               ends a process mh_spawn started, and everything it started
#   mh_cut K                  drops all of host K's traffic, as if its cable were pulled
#   mh_reconnect K            undoes mh_cut K
#   mh_lose P                 drops P percent (0-100) of the UDP datagrams that cross the
#                             bridge, each on its own, each way; 0 drops none again
#   mh_lose_on_host K P       drops P percent of the UDP datagrams that host K's own addresses
#                             receive, those between its processes included (loopback)
#   mh_stop                   stops every process started here and removes every namespace
#
# Addresses exist only inside the namespaces, which have no route anywhere else. Without delay
# a host's link is a veth pair; with delay, the host's interface is the tap of a hub
# (vde_switch) running in the host, and a wirefilter in the bridge's namespace joins that hub to
# a second tap on the bridge. A frame from host A to host B passes two wirefilters, so a round
# trip between them is delayed 4 * MS on average. Every process the harness starts is a child
# of the calling shell, which reaps it; should the shell be killed outright, they die with it,
# and the next mh_start removes the namespaces left behind.

MH_NAME=lanboard-mh-$$
MH_DIR=
MH_HOSTS=0
MH_DELAY=
MH_PIDS=()   # process groups started by mh_spawn
MH_LINKS=()  # the hub switches and wirefilters
MH_CONSOLE=  # the descriptor that holds their standard input open
# Every process started here is a child of this shell, and is killed should the shell die
# without cleaning up.
MH_ORPHAN_DIES="setpriv --pdeathsig KILL"

mh_ns() { echo "$MH_NAME-h$1"; }
mh_bridge_ns() { echo "$MH_NAME-br"; }
mh_addr() { echo "198.18.$(($1 / 256)).$(($1 % 256))"; }
mh_addr6() { printf '2001:2::%x\n' "$1"; }

# The commands of `needs` ("command:package" entries) that are missing, as "command (package)".
mh_missing() {
  local need missing=()
  for need in "$@"; do
    command -v "${need%%:*}" >/dev/null || missing+=("${need%%:*} (${need#*:})")
  done
  local IFS=,
  echo "${missing[*]}" | sed 's/,/, /g'
}

mh_can_run() {
  local why= missing
  missing=$(mh_missing ip:iproute2 nft:nftables setpriv:util-linux)
  if [[ $(id -u) != 0 ]]; then
    why="needs root, to make network namespaces"
  elif [[ -n $missing ]]; then
    why="missing commands: $missing; scripts/install-deps multihost installs them"
  elif ! ip netns add "$MH_NAME-probe" 2>/dev/null; then
    why="cannot make network namespaces"
  else
    if ! ip netns exec "$MH_NAME-probe" nft list tables >/dev/null 2>&1; then
      why="nftables does not work in a namespace"
    fi
    ip netns del "$MH_NAME-probe"
  fi
  if [[ -z $why && ${1:-} == delay ]]; then
    missing=$(mh_missing vde_switch:vde2 wirefilter:vde2)
    if [[ -n $missing ]]; then
      why="missing commands for delayed links: $missing;"
      why+=" scripts/install-deps multihost installs them"
    elif [[ ! -c /dev/net/tun ]]; then
      why="needs /dev/net/tun for delayed links"
    fi
  fi
  [[ -z $why ]] && return 0
  echo "multihost: $why" >&2
  return 1
}

# Waits up to 10 s for an interface to appear in a namespace, or for a file.
mh_wait_link() {
  local ns=$1 name=$2 tries=0
  until ip -n "$ns" link show "$name" >/dev/null 2>&1; do
    ((++tries > 100)) && { echo "multihost: $name did not appear in $ns" >&2; return 1; }
    sleep 0.1
  done
}
mh_wait_for() {
  local tries=0
  until [[ -e $1 ]]; do
    ((++tries > 100)) && { echo "multihost: $1 did not appear" >&2; return 1; }
    sleep 0.1
  done
}

# Removes what runs that were killed outright left behind: namespaces and folders of our
# naming whose shell is gone, and anything still running in those namespaces.
mh_sweep_stale() {
  local ns pid folder
  # Other harnesses' namespaces may come and go meanwhile: ip's complaint of one is noise.
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' |
    grep -E '^lanboard-mh-[0-9]+-' || true); do
    pid=${ns#lanboard-mh-}
    pid=${pid%%-*}
    [[ -d /proc/$pid ]] && continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  for folder in /tmp/lanboard-mh-[0-9]*.*; do
    [[ -d $folder ]] || continue
    pid=${folder#/tmp/lanboard-mh-}
    pid=${pid%%.*}
    [[ $pid =~ ^[0-9]+$ && ! -d /proc/$pid ]] && rm -rf -- "$folder"
  done
  return 0
}

mh_start() {
  local hosts=$1 delay_ms=${2:-} jitter_ms=${3:-0} k ns bridge
  [[ $MH_HOSTS == 0 ]] || { echo "multihost: hosts already made" >&2; return 1; }
  trap mh_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  mh_sweep_stale
  MH_DIR=$(mktemp -d "/tmp/$MH_NAME.XXXXXX")
  MH_HOSTS=$hosts
  MH_DELAY=
  [[ -n $delay_ms ]] && MH_DELAY="$delay_ms+$jitter_ms"
  mkfifo "$MH_DIR/console"
  exec {MH_CONSOLE}<>"$MH_DIR/console"
  bridge=$(mh_bridge_ns)

  ip netns add "$bridge"
  ip -n "$bridge" link add br0 type bridge
  ip -n "$bridge" link set br0 up
  ip netns exec "$bridge" nft -f - <<'EOF'
table bridge lanboard_cut {
  set cut { type ifname; }
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname @cut drop
    oifname @cut drop
  }
  chain loss {
    type filter hook forward priority 1; policy accept;
  }
}
EOF
  for ((k = 1; k <= hosts; ++k)); do
    ns=$(mh_ns "$k")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    if [[ -z $MH_DELAY ]]; then
      ip -n "$ns" link add eth0 type veth peer name "p$k" netns "$bridge"
    else
      mh_start_switch "$k"
    fi
  done
  if [[ -n $MH_DELAY ]]; then
    for ((k = 1; k <= hosts; ++k)); do mh_start_filter "$k" || return 1; done
    for ((k = 1; k <= hosts; ++k)); do mh_wait_link "$bridge" "p$k" || return 1; done
  fi
  for ((k = 1; k <= hosts; ++k)); do
    ns=$(mh_ns "$k")
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.eth0.accept_ra=0
    ip -n "$ns" addr add "$(mh_addr "$k")/15" dev eth0
    ip -n "$ns" addr add "$(mh_addr6 "$k")/48" dev eth0 nodad
    ip -n "$ns" link set eth0 up
    ip -n "$bridge" link set "p$k" master br0 up
  done
}

# A delayed link of host k: a hub whose tap is the host's eth0, and a wirefilter in the
# bridge's namespace between the hub and a second tap, p<k>, on the bridge. Both take console
# commands on standard input and end when it ends, so they read a FIFO that this shell holds
# open.
mh_start_switch() {
  setsid $MH_ORPHAN_DIES ip netns exec "$(mh_ns "$1")" \
    vde_switch --hub --tap eth0 --sock "$MH_DIR/switch$1" \
    <"$MH_DIR/console" >"$MH_DIR/switch$1.log" 2>&1 {MH_CONSOLE}>&- &
  MH_LINKS+=("$!")
}

mh_start_filter() {
  mh_wait_link "$(mh_ns "$1")" eth0 || return 1
  mh_wait_for "$MH_DIR/switch$1/ctl" || return 1
  setsid $MH_ORPHAN_DIES ip netns exec "$(mh_bridge_ns)" \
    wirefilter -v "$MH_DIR/switch$1:tap://p$1" -d "$MH_DELAY" \
    <"$MH_DIR/console" >"$MH_DIR/filter$1.log" 2>&1 {MH_CONSOLE}>&- &
  MH_LINKS+=("$!")
}

mh_run() {
  local k=$1
  shift
  ip netns exec "$(mh_ns "$k")" "$@"
}

mh_spawn() {
  local k=$1 log=$2
  shift 2
  # In a shell without job control the background child is not a group leader, so setsid
  # makes it one without forking: MH_PID is the process and its group.
  setsid $MH_ORPHAN_DIES ip netns exec "$(mh_ns "$k")" "$@" \
    </dev/null >"$log" 2>&1 {MH_CONSOLE}>&- &
  MH_PID=$!
  MH_PIDS+=("$MH_PID")
}

# Ends process groups that our children lead: politely, then for certain after 2 s. A group
# is gone when none of its processes runs any more (one that ended and waits to be reaped
# does not count).
mh_end_groups() {
  local group tries=0 running
  for group in "$@"; do kill -TERM -- "-$group" 2>/dev/null || true; done
  while (($# > 0)); do
    running=$(ps -e -o pgid=,stat= | awk -v groups=" $* " \
      '$2 !~ /^Z/ && index(groups, " " $1 " ") {print $1}' | sort -u)
    [[ -z $running ]] && break
    if ((++tries > 20)); then
      for group in $running; do kill -KILL -- "-$group" 2>/dev/null || true; done
      break
    fi
    sleep 0.1
  done
  for group in "$@"; do wait "$group" 2>/dev/null || true; done
}

mh_kill() { mh_end_groups "$1"; }

mh_cut() {
  ip netns exec "$(mh_bridge_ns)" nft add element bridge lanboard_cut cut "{ \"p$1\" }"
}

mh_reconnect() {
  ip netns exec "$(mh_bridge_ns)" nft delete element bridge lanboard_cut cut "{ \"p$1\" }"
}

mh_check_percent() {
  [[ $1 =~ ^[0-9]+$ ]] && (($1 <= 100)) && return 0
  echo "multihost: a loss of 0-100 percent expected, not '$1'" >&2
  return 1
}

# Each datagram is dropped or not on its own draw: the bridge forwards a frame once, so a
# datagram between two hosts is lost with that chance whichever way it goes.
mh_lose() {
  mh_check_percent "$1" || return 1
  ip netns exec "$(mh_bridge_ns)" nft flush chain bridge lanboard_cut loss
  (($1 == 0)) && return 0
  ip netns exec "$(mh_bridge_ns)" nft add rule bridge lanboard_cut loss \
    meta l4proto udp numgen random mod 100 "< $1" drop
}

# The same on one host, at the input of every datagram it receives: sent between two of its
# own processes, a datagram passes there once.
mh_lose_on_host() {
  mh_check_percent "$2" || return 1
  mh_run "$1" nft delete table inet lanboard_loss 2>/dev/null || true
  (($2 == 0)) && return 0
  mh_run "$1" nft -f - <<EOF
table inet lanboard_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    meta l4proto udp numgen random mod 100 < $2 drop
  }
}
EOF
}

mh_stop() {
  local pid k ns
  mh_end_groups "${MH_PIDS[@]}"
  mh_end_groups "${MH_LINKS[@]}"
  MH_PIDS=()
  MH_LINKS=()
  if [[ -n $MH_CONSOLE ]]; then
    exec {MH_CONSOLE}>&-
    MH_CONSOLE=
  fi
  for ((k = 0; k <= MH_HOSTS; ++k)); do
    if ((k == 0)); then ns=$(mh_bridge_ns); else ns=$(mh_ns "$k"); fi
    ip netns list 2>/dev/null | awk '{print $1}' | grep -qxF -- "$ns" || continue
    # Anything still running in our namespaces was started by us.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  MH_HOSTS=0
  if [[ -n $MH_DIR ]]; then rm -rf -- "$MH_DIR"; fi
  MH_DIR=
}
