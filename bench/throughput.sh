#!/usr/bin/env bash
# Throughput of `vantelo send`/`receive` on loopback against plain TCP tools in the same run:
#   one 2 GiB file        vs  socat -b65536
#   a folder of 20,000 × 4 KiB + 200 × 1 MiB files  vs  tar | socat -b65536 | tar
# Pairs run in turn (ROUNDS times); prints both throughputs, their ratio and both processes' peak memory.
# Usage: bench/throughput.sh BUILD_DIR [ROUNDS] [FILE_MIB]
set -euo pipefail

build=${1:-build/release}
rounds=${2:-2}
file_mib=${3:-2048}
vantelo=$(cd "$build" && pwd)/shell/vantelo
work=${BENCH_DIR:-$(mktemp -d -p "${TMPDIR:-/var/tmp}")}
export XDG_CONFIG_HOME=$work/config
trap 'pkill -P $$ 2>/dev/null || true; rm -rf "$work"' EXIT
command -v socat >/dev/null || { echo "socat is needed (apt-get install socat)"; exit 1; }

now() { date +%s.%N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# peak resident memory (KiB) from a GNU time log
peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }

echo "preparing data in $work ..."
mkdir -p "$work/src/tree" "$work/out"
head -c $((file_mib * 1024 * 1024)) /dev/urandom >"$work/src/big.bin"
for d in $(seq 1 100); do
  mkdir -p "$work/src/tree/d$((d % 10))/s$d"
  for f in $(seq 1 200); do head -c 4096 /dev/urandom >"$work/src/tree/d$((d % 10))/s$d/f$f.dat"; done
  for f in 1 2; do head -c 1048576 /dev/urandom >"$work/src/tree/d$((d % 10))/s$d/big$f.bin"; done
done
tree_bytes=$(du -sb --apparent-size "$work/src/tree" | cut -f1)
file_bytes=$(stat -c %s "$work/src/big.bin")

run_socat_file() {
  local port; port=$(free_port)
  socat -u -b65536 TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr OPEN:"$work/out/big.bin",creat,trunc &
  local rp=$!
  sleep 0.2
  local t0; t0=$(now)
  socat -u -b65536 OPEN:"$work/src/big.bin" TCP:127.0.0.1:$port
  wait $rp
  echo "$(now) - $t0" | bc
}

run_tar_tree() {
  local port; port=$(free_port)
  mkdir -p "$work/out/tartree"
  (socat -u -b65536 TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr - | tar -x -C "$work/out/tartree") &
  local rp=$!
  sleep 0.2
  local t0; t0=$(now)
  tar -c -C "$work/src" tree | socat -u -b65536 - TCP:127.0.0.1:$port
  wait $rp
  echo "$(now) - $t0" | bc
}

# run_vantelo ITEM: receiver and sender under GNU time; prints seconds, receiver KiB, sender KiB
run_vantelo() {
  local item=$1
  local log=$work/recv.jsonl
  /usr/bin/time -v -o "$work/recv.time" "$vantelo" receive "$work/out" --port 0 --pin 1111 --yes \
    --no-phone >"$log" 2>/dev/null &
  local rp=$!
  for _ in $(seq 1 500); do grep -q 'Listening started' "$log" 2>/dev/null && break; sleep 0.02; done
  local port; port=$(grep -o 'port [0-9]*' "$log" | head -1 | cut -d' ' -f2)
  local t0; t0=$(now)
  /usr/bin/time -v -o "$work/send.time" "$vantelo" send "$item" "127.0.0.1:$port" --pin 1111 >/dev/null
  local secs; secs=$(echo "$(now) - $t0" | bc)
  pkill -TERM -P $rp; wait $rp || true  # GNU time does not pass SIGTERM on
  echo "$secs $(peak "$work/recv.time") $(peak "$work/send.time")"
}

mbps() { echo "scale=1; $1 / 1048576 / $2" | bc; }

declare -a r_file_socat r_file_v r_tree_tar r_tree_v
mem_recv=0; mem_send=0
for r in $(seq 1 "$rounds"); do
  rm -rf "$work/out"/*; sync
  r_file_socat+=("$(run_socat_file)")
  rm -rf "$work/out"/*; sync
  read -r s mr ms < <(run_vantelo "$work/src/big.bin")
  cmp -s "$work/src/big.bin" "$work/out/big.bin" || { echo "vantelo file differs!"; exit 1; }
  r_file_v+=("$s"); mem_recv=$((mr > mem_recv ? mr : mem_recv)); mem_send=$((ms > mem_send ? ms : mem_send))
  rm -rf "$work/out"/*; sync
  r_tree_tar+=("$(run_tar_tree)")
  rm -rf "$work/out"/*; sync
  read -r s mr ms < <(run_vantelo "$work/src/tree")
  diff -rq "$work/src/tree" "$work/out/tree" >/dev/null || { echo "vantelo tree differs!"; exit 1; }
  r_tree_v+=("$s"); mem_recv=$((mr > mem_recv ? mr : mem_recv)); mem_send=$((ms > mem_send ? ms : mem_send))
done

best() { printf '%s\n' "$@" | sort -n | head -1; }
fs=$(best "${r_file_socat[@]}"); fv=$(best "${r_file_v[@]}")
ts=$(best "${r_tree_tar[@]}"); tv=$(best "${r_tree_v[@]}")
echo
echo "== one file of $((file_bytes / 1048576)) MiB (best of $rounds) =="
echo "socat -b65536      : $(mbps "$file_bytes" "$fs") MiB/s"
echo "vantelo            : $(mbps "$file_bytes" "$fv") MiB/s"
echo "ratio              : $(echo "scale=3; $fs / $fv" | bc)   (target >= 0.9)"
echo "== folder: 20,000 x 4 KiB + 200 x 1 MiB (best of $rounds) =="
echo "tar | socat | tar  : $(mbps "$tree_bytes" "$ts") MiB/s"
echo "vantelo            : $(mbps "$tree_bytes" "$tv") MiB/s"
echo "ratio              : $(echo "scale=3; $ts / $tv" | bc)   (target >= 0.9)"
echo "== peak memory =="
echo "receiver           : $((mem_recv / 1024)) MiB   (target < 64)"
echo "sender             : $((mem_send / 1024)) MiB   (target < 64)"
