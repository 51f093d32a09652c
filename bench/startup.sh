#!/usr/bin/env bash
# Start-up beside the floor of our stack and xterm, in the same run under a virtual display: from
# exec to the interface drawn (the line the program prints on its page's first paint when
# MIREVOLT_STARTUP_TRACE is set) and to its window viewable, against the same for the floor (a GTK
# window with one WebKitGTK view painting a tiny page, built here from webkit_floor.c of the
# shared peers) and exec to an xterm window viewable. Runs alternate; after one warm-up run of
# each, the median of N (default 5) is printed, and ours ÷ the floor's for the interface drawn.
# Usage: bench/startup.sh [runs] (MIREVOLT_BINARY names another build of the program,
# MIREVOLT_FLOOR_SOURCE another webkit_floor.c)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
binary=${MIREVOLT_BINARY:-$PWD/build/mirevolt}
[[ -x $binary ]] || { echo "bench: $binary missing: run scripts/build.sh" >&2; exit 1; }
if [[ -z ${MIREVOLT_STARTUP_BENCH_INNER:-} ]]; then
  MIREVOLT_STARTUP_BENCH_INNER=1 MIREVOLT_BINARY=$binary exec scripts/with-xvfb.sh "$0" "$@"
fi
for tool in xterm xdotool; do
  command -v "$tool" >/dev/null || { echo "bench: $tool missing" >&2; exit 1; }
done

work=$(mktemp -d)
pid=
floor_source() {
  local c
  for c in ${MIREVOLT_FLOOR_SOURCE:-} ../shared/peers/webkit_floor.c ../../shared/peers/webkit_floor.c; do
    [[ -f $c ]] && { echo "$c"; return; }
  done
}

cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/home" "$work/data" "$work/cache" "$work/config"
mkdir -m 700 "$work/run"
# A copy of its own: the configuration is looked for beside the binary.
cp "$binary" "$work/bin/mirevolt"
floor=
src=$(floor_source)
if [[ -z $src ]]; then
  echo "bench: webkit_floor.c not found (set MIREVOLT_FLOOR_SOURCE): no floor" >&2
elif mkdir -p "$work/floor" &&
  gcc -O2 -o "$work/floor/webkit_floor" "$src" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1); then
  floor=$work/floor/webkit_floor
else
  echo "bench: the floor did not build: no floor" >&2
fi
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run SHELL=/bin/bash
unset MIREVOLT_WORKSPACE

now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }

tick=$(getconf CLK_TCK)
# Processor time (user and system) process $1 has used so far, in milliseconds, or 0.
cpu_ms() { awk -v t="$tick" '{print int(($14 + $15) * 1000 / t)}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# Processor time of the program and of its WebKit helpers: "<program> <web> <network>".
cpu_split() {
  local p=$1 web=0 net=0 c
  for c in $(pgrep -P "$p" || true); do
    case $(cat "/proc/$c/comm" 2>/dev/null) in
      WebKitWebProces) web=$(cpu_ms "$c") ;;
      WebKitNetworkPr) net=$(cpu_ms "$c") ;;
    esac
  done
  echo "$(cpu_ms "$p") $web $net"
}

# Waits until a window of process $1 is viewable; prints the microseconds since $2, or "-".
wait_viewable() {
  local p=$1 t0=$2
  for _ in $(seq 3000); do
    if xdotool search --onlyvisible --pid "$p" >/dev/null 2>&1; then
      echo $(($(now_us) - t0))
      return
    fi
    kill -0 "$p" 2>/dev/null || break
    sleep 0.005
  done
  echo -
}

# One start of the program (or of the floor, given as $1): "<viewable us> <drawn us> <program ms>
# <web ms> <network ms>", the last three the processor time each had used when the interface was
# drawn.
run_program() {
  local exe=${1:-$work/bin/mirevolt} log=$work/stderr t0 shown drawn=- cpu="- - -"
  : >"$log"
  t0=$(now_us)
  MIREVOLT_STARTUP_TRACE=1 "$exe" 2>"$log" &
  pid=$!
  shown=$(wait_viewable "$pid" "$t0")
  # A build that never prints the line is given up on after 10 s.
  while (($(now_us) - t0 < 10000000)); do
    if grep -q '^mirevolt: interface drawn$' "$log"; then
      drawn=$(($(now_us) - t0))
      cpu=$(cpu_split "$pid")
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.002
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  echo "$shown $drawn $cpu"
}

# One start of xterm: "<viewable us> <processor ms when viewable>".
run_xterm() {
  local t0 shown cpu
  t0=$(now_us)
  xterm -e sleep 60 &
  pid=$!
  shown=$(wait_viewable "$pid" "$t0")
  cpu=$(cpu_ms "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  echo "$shown $cpu"
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR ? v[int((NR+1)/2)] : "-")}'; }
seconds() { awk -v us="$1" 'BEGIN {if (us == "-") print "-"; else printf "%.3f\n", us / 1e6}'; }

run_program >/dev/null
[[ -n $floor ]] && run_program "$floor" >/dev/null
run_xterm >/dev/null
shown_all=() drawn_all=() xterm_all=() ui_cpu=() web_cpu=() net_cpu=() xterm_cpu=()
floor_shown=() floor_drawn=() floor_ui=() floor_web=() floor_net=()
for _ in $(seq "$runs"); do
  read -r shown drawn ui web net < <(run_program)
  shown_all+=("$shown")
  drawn_all+=("$drawn")
  ui_cpu+=("$ui") web_cpu+=("$web") net_cpu+=("$net")
  if [[ -n $floor ]]; then
    read -r shown drawn ui web net < <(run_program "$floor")
    floor_shown+=("$shown") floor_drawn+=("$drawn")
    floor_ui+=("$ui") floor_web+=("$web") floor_net+=("$net")
  fi
  read -r shown cpu < <(run_xterm)
  xterm_all+=("$shown")
  xterm_cpu+=("$cpu")
done
med() { printf '%s\n' "$@" | { grep -v -- - || true; } | median; }
shown_med=$(printf '%s\n' "${shown_all[@]}" | { grep -v -- - || true; } | median)
drawn_med=$(printf '%s\n' "${drawn_all[@]}" | { grep -v -- - || true; } | median)
xterm_med=$(printf '%s\n' "${xterm_all[@]}" | { grep -v -- - || true; } | median)
echo "runs: $runs (after one warm-up each), binary $(du -h "$binary" | cut -f1)"
echo "interface drawn:  $(seconds "$drawn_med") s  (each: $(for v in "${drawn_all[@]}"; do seconds "$v"; done | xargs))"
echo "window viewable:  $(seconds "$shown_med") s"
echo "xterm viewable:   $(seconds "$xterm_med") s  (each: $(for v in "${xterm_all[@]}"; do seconds "$v"; done | xargs))"
awk -v d="$drawn_med" -v x="$xterm_med" 'BEGIN {
  if (d == "-" || x == "-" || x == 0) { print "ratio drawn/xterm: -"; exit }
  printf "ratio drawn/xterm: %.2f (target at most 2.5; drawn target at most 1.0 s)\n", d / x }'
# Processor time changes less than the clock on a busy machine: where the time goes.
echo "processor time when drawn: program $(med "${ui_cpu[@]}") ms, web process $(med "${web_cpu[@]}") ms, network process $(med "${net_cpu[@]}") ms; xterm when viewable: $(med "${xterm_cpu[@]}") ms"
if [[ -n $floor ]]; then
  floor_med=$(med "${floor_drawn[@]}")
  echo "floor drawn:      $(seconds "$floor_med") s  (each: $(for v in "${floor_drawn[@]}"; do seconds "$v"; done | xargs))"
  echo "floor viewable:   $(seconds "$(med "${floor_shown[@]}")") s"
  echo "floor processor time when drawn: program $(med "${floor_ui[@]}") ms, web process $(med "${floor_web[@]}") ms, network process $(med "${floor_net[@]}") ms"
  awk -v d="$drawn_med" -v f="$floor_med" 'BEGIN {
    if (d == "-" || f == "-" || f == 0) { print "ratio drawn/floor: -"; exit }
    printf "ratio drawn/floor: %.2f (target at most 1.25)\n", d / f }'
fi
awk -v l="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {print "load average: " l}'
