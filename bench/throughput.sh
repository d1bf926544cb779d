#!/usr/bin/env bash
# Throughput and memory of `vantelo send` → `vantelo receive --yes` on loopback to disk, each
# workload against a plain tool in the same run, pairs in turn, best of ROUNDS:
#   one large file                       vs  socat -b65536, socat -b262144; encrypted when both ends
#                                        can (the row says which), with CPU seconds per GiB on each side
#   the same file encrypted vs plain     both through one splice relay (bench/gate.py), which answers
#                                        the plain run's first hello as an older receiver: the cost of
#                                        encryption alone
#   20,000 × 4 KiB + 200 × 1 MiB         vs  tar | socat | tar, and tar | tar without a network
#   100,000 × 100 B in 200 folders       vs  tar | socat | tar
#   10,000 / 100,000 / 200,000 × 100 B   time and peak memory per file (cost linear in the count),
#                                        500 files to a folder
#   phone upload of the large file       vs  the peer protocol's single file, `curl` as the phone
# A ratio is the plain tool's time over Vantelo's: 1.0 or more means Vantelo is as fast or faster.
# Usage: bench/throughput.sh BUILD_DIR [ROUNDS] [FILE_MIB]
set -euo pipefail

build=${1:-build/release}
rounds=${2:-2}
file_mib=${3:-1024}
vantelo=$(cd "$build" && pwd)/shell/vantelo
here=$(cd "$(dirname "$0")" && pwd)
work=${BENCH_DIR:-$(mktemp -d -p "${TMPDIR:-/var/tmp}")}
export XDG_CONFIG_HOME=$work/config HOME=$work/home
export VANTELO_NEARBY_IFACE=${VANTELO_NEARBY_IFACE:-127.0.0.1}  # receivers announce on loopback only
mkdir -p "$HOME"
trap 'pkill -P $$ 2>/dev/null || true; rm -rf "$work"' EXIT
for tool in socat curl python3 bc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (apt-get install socat curl python3 bc time)"; exit 1; }
done

now() { date +%s.%N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }  # KiB, from a GNU time log
cpu() { awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$1"; }  # seconds, same log
best() { printf '%s\n' "$@" | sort -n | head -1; }
fresh_out() { rm -rf "$work/out"; mkdir -p "$work/out"; sync; }

# make_small DIR COUNT FOLDERS SIZE: COUNT files of SIZE random bytes spread over FOLDERS folders.
make_small() {
  python3 - "$@" <<'EOF'
import os, sys
root, count, folders, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for d in range(folders):
    os.makedirs(os.path.join(root, "d%03d" % d), exist_ok=True)
for i in range(count):
    with open(os.path.join(root, "d%03d" % (i % folders), "f%06d.dat" % i), "wb") as f:
        f.write(os.urandom(size))
EOF
}

echo "preparing data in $work ..."
mkdir -p "$work/src/tree"
head -c $((file_mib * 1024 * 1024)) /dev/urandom >"$work/src/big.bin"
for d in $(seq 1 100); do
  mkdir -p "$work/src/tree/d$((d % 10))/s$d"
  for f in $(seq 1 200); do head -c 4096 /dev/urandom >"$work/src/tree/d$((d % 10))/s$d/f$f.dat"; done
  for f in 1 2; do head -c 1048576 /dev/urandom >"$work/src/tree/d$((d % 10))/s$d/big$f.bin"; done
done
# 500 files to a folder at every count: a file system's cost per file grows with the size of its
# folder, and the cost per file measured here is Vantelo's.
make_small "$work/src/small100k" 100000 200 100
make_small "$work/src/small10k" 10000 20 100
make_small "$work/src/small200k" 200000 400 100

# --- plain tools --------------------------------------------------------------------------------
socat_file() {  # socat_file BLOCK: seconds
  local port; port=$(free_port)
  socat -u -b"$1" TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr OPEN:"$work/out/big.bin",creat,trunc &
  local rp=$!
  sleep 0.2
  local t0; t0=$(now)
  socat -u -b"$1" OPEN:"$work/src/big.bin" TCP:127.0.0.1:$port
  wait $rp
  echo "$(now) - $t0" | bc
}

tar_socat_tar() {  # tar_socat_tar ITEM: seconds
  local port; port=$(free_port)
  (socat -u -b65536 TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr - | tar -x -C "$work/out") &
  local rp=$!
  sleep 0.2
  local t0; t0=$(now)
  tar -c -C "$work/src" "$1" | socat -u -b65536 - TCP:127.0.0.1:$port
  wait $rp
  echo "$(now) - $t0" | bc
}

tar_tar() {  # tar_tar ITEM: seconds, no network
  local t0; t0=$(now)
  tar -c -C "$work/src" "$1" | tar -x -C "$work/out"
  echo "$(now) - $t0" | bc
}

# --- vantelo ------------------------------------------------------------------------------------
# vantelo_pair ITEM: receiver and sender under GNU time; prints seconds, receiver KiB, sender KiB,
# receiver and sender CPU seconds, and "secure" or "plain" as the sender reported the connection
# With GATE=plain or GATE=relay the sender goes through bench/gate.py in that mode.
vantelo_pair() {
  local log=$work/recv.jsonl
  /usr/bin/time -v -o "$work/recv.time" "$vantelo" receive "$work/out" --port 0 --pin 1111 --yes \
    --no-phone >"$log" 2>/dev/null &
  local rp=$!
  for _ in $(seq 1 500); do grep -q 'Listening started' "$log" 2>/dev/null && break; sleep 0.02; done
  local port; port=$(grep -o 'port [0-9]*' "$log" | head -1 | cut -d' ' -f2)
  local gp= extra=()
  if [ -n "${GATE:-}" ]; then
    rm -f "$work/gate.port"
    python3 "$here/gate.py" "$GATE" "$work/gate.port" "$port" &
    gp=$!
    for _ in $(seq 1 500); do [ -s "$work/gate.port" ] && break; sleep 0.02; done
    port=$(cat "$work/gate.port")
    extra=(--allow-plain)
  fi
  local t0; t0=$(now)
  /usr/bin/time -v -o "$work/send.time" "$vantelo" send "$work/src/$1" "127.0.0.1:$port" --pin 1111 "${extra[@]}" \
    >"$work/send.out" 2>&1
  local secs; secs=$(echo "$(now) - $t0" | bc)
  pkill -TERM -P $rp; wait $rp || true  # GNU time does not pass SIGTERM on
  [ -n "$gp" ] && { kill "$gp"; wait "$gp" 2>/dev/null || true; }
  local mode=plain
  grep -q 'Secure connection' "$work/send.out" && mode=secure
  echo "$secs $(peak "$work/recv.time") $(peak "$work/send.time") $(cpu "$work/recv.time") $(cpu "$work/send.time") $mode"
}

# phone_upload: the large file sent as a phone would, to the phone server of `vantelo receive`;
# prints seconds and the receiver's KiB
phone_upload() {
  local log=$work/phone.jsonl
  /usr/bin/time -v -o "$work/phone.time" "$vantelo" receive "$work/out" --port 0 --pin 1111 --yes --json \
    >"$log" 2>/dev/null &
  local rp=$!
  for _ in $(seq 1 500); do grep -q '"event":"phone_ready".*}$' "$log" 2>/dev/null && break; sleep 0.02; done
  local url; url=$(grep '"event":"phone_ready"' "$log" | head -1 | python3 -c \
    'import json,sys,urllib.parse as u; p=u.urlsplit(json.loads(sys.stdin.read())["payload"]["url"]); print("http://127.0.0.1:%d/up?%s&name=big.bin" % (p.port, p.query))')
  local t0; t0=$(now)
  curl -sS -f -X POST -H 'Expect:' -H 'Content-Type: application/octet-stream' -T "$work/src/big.bin" "$url" >/dev/null
  local secs; secs=$(echo "$(now) - $t0" | bc)
  pkill -TERM -P $rp; wait $rp || true
  echo "$secs $(peak "$work/phone.time")"
}

same_file() { cmp -s "$work/src/big.bin" "$1" || { echo "received file differs: $1"; exit 1; }; }
same_tree() { diff -rq "$work/src/$1" "$work/out/$1" >/dev/null || { echo "received tree differs: $1"; exit 1; }; }

declare -A t mem_r mem_s
record() {  # record KEY SECONDS [RECV_KIB SEND_KIB]: keeps the best time and the highest memory
  local k=$1 s; s=$(printf '%.3f' "$2")
  t[$k]=$(best "$s" "${t[$k]:-999999}")
  if [ $# -ge 3 ]; then
    mem_r[$k]=$(( $3 > ${mem_r[$k]:-0} ? $3 : ${mem_r[$k]:-0} ))
    mem_s[$k]=$(( ${4:-0} > ${mem_s[$k]:-0} ? ${4:-0} : ${mem_s[$k]:-0} ))
  fi
}

for r in $(seq 1 "$rounds"); do
  echo "round $r of $rounds ..."
  fresh_out; record file_socat64 "$(socat_file 65536)"
  fresh_out; record file_socat256 "$(socat_file 262144)"
  fresh_out; read -r s a b cr cs mode < <(vantelo_pair big.bin); same_file "$work/out/big.bin"; record file_v "$s" "$a" "$b"
  file_mode=$mode; file_cpu_r=$(best "$cr" "${file_cpu_r:-999}"); file_cpu_s=$(best "$cs" "${file_cpu_s:-999}")
  fresh_out; read -r s _ _ cr cs mode < <(GATE=relay vantelo_pair big.bin); same_file "$work/out/big.bin"
  [ "$mode" = secure ] || { echo "the relayed send was not encrypted"; exit 1; }
  record gate_secure "$s"; gate_cpu_secure=$(best "$(echo "$cr + $cs" | bc)" "${gate_cpu_secure:-999}")
  fresh_out; read -r s _ _ cr cs mode < <(GATE=plain vantelo_pair big.bin); same_file "$work/out/big.bin"
  [ "$mode" = plain ] || { echo "the plain send was encrypted"; exit 1; }
  record gate_plain "$s"; gate_cpu_plain=$(best "$(echo "$cr + $cs" | bc)" "${gate_cpu_plain:-999}")
  fresh_out; read -r s a < <(phone_upload); same_file "$work/out/big.bin"; record file_phone "$s" "$a" 0
  fresh_out; record tree_tar "$(tar_socat_tar tree)"
  fresh_out; record tree_local "$(tar_tar tree)"
  fresh_out; read -r s a b _ < <(vantelo_pair tree); same_tree tree; record tree_v "$s" "$a" "$b"
  fresh_out; record small_tar "$(tar_socat_tar small100k)"
  fresh_out; read -r s a b _ < <(vantelo_pair small100k); same_tree small100k; record small_v "$s" "$a" "$b"
done
for n in 10k 200k; do
  fresh_out; record "small${n}_tar" "$(tar_socat_tar "small$n")"
  fresh_out; read -r s a b _ < <(vantelo_pair "small$n"); same_tree "small$n"; record "small${n}_v" "$s" "$a" "$b"
done
rm -rf "$work/out"

file_bytes=$(stat -c %s "$work/src/big.bin")
mbps() { echo "scale=0; $file_bytes / 1048576 / $1" | bc; }
ratio() { echo "scale=2; $1 / $2" | bc; }
mib() { echo $(( $1 / 1024 )); }
row() { printf '| %-34s | %9s | %-26s | %9s | %5s | %8s | %8s |\n' "$@"; }

echo
echo "Best of $rounds rounds; ratio = plain tool's time / Vantelo's time; memory is peak RSS in MiB."
row "workload" "Vantelo" "plain tool" "its time" "ratio" "recv RSS" "send RSS"
row "---" "---:" "---" "---:" "---:" "---:" "---:"
row "one $((file_bytes / 1048576)) MiB file, $file_mode" "${t[file_v]} s" "socat -b65536" "${t[file_socat64]} s" \
  "$(ratio "${t[file_socat64]}" "${t[file_v]}")" "$(mib "${mem_r[file_v]}")" "$(mib "${mem_s[file_v]}")"
row "one $((file_bytes / 1048576)) MiB file, $file_mode" "${t[file_v]} s" "socat -b262144" "${t[file_socat256]} s" \
  "$(ratio "${t[file_socat256]}" "${t[file_v]}")" "" ""
row "one file via relay, secure" "${t[gate_secure]} s" "Vantelo plain, same relay" "${t[gate_plain]} s" \
  "$(ratio "${t[gate_plain]}" "${t[gate_secure]}")" "" ""
row "20,000 x 4 KiB + 200 x 1 MiB" "${t[tree_v]} s" "tar | socat | tar" "${t[tree_tar]} s" \
  "$(ratio "${t[tree_tar]}" "${t[tree_v]}")" "$(mib "${mem_r[tree_v]}")" "$(mib "${mem_s[tree_v]}")"
row "20,000 x 4 KiB + 200 x 1 MiB" "${t[tree_v]} s" "tar | tar, no network" "${t[tree_local]} s" \
  "$(ratio "${t[tree_local]}" "${t[tree_v]}")" "" ""
row "100,000 x 100 B in 200 folders" "${t[small_v]} s" "tar | socat | tar" "${t[small_tar]} s" \
  "$(ratio "${t[small_tar]}" "${t[small_v]}")" "$(mib "${mem_r[small_v]}")" "$(mib "${mem_s[small_v]}")"
row "phone upload, one file (curl)" "${t[file_phone]} s" "peer protocol, same file" "${t[file_v]} s" \
  "$(ratio "${t[file_v]}" "${t[file_phone]}")" "$(mib "${mem_r[file_phone]}")" ""
echo
echo "  single file: Vantelo $(mbps "${t[file_v]}") MiB/s, socat -b65536 $(mbps "${t[file_socat64]}") MiB/s," \
  "socat -b262144 $(mbps "${t[file_socat256]}") MiB/s, phone upload $(mbps "${t[file_phone]}") MiB/s"
gib=$(echo "scale=6; $file_bytes / 1073741824" | bc)
echo "  single file, $file_mode: CPU seconds per GiB (best of $rounds): sender $(echo "scale=2; $file_cpu_s / $gib" | bc)," \
  "receiver $(echo "scale=2; $file_cpu_r / $gib" | bc)"
echo "  through the relay, CPU seconds per GiB of both ends together: encrypted" \
  "$(echo "scale=2; $gate_cpu_secure / $gib" | bc), plain $(echo "scale=2; $gate_cpu_plain / $gib" | bc)"
if [ "$file_mode" = secure ]; then
  echo "  encrypted transfer at $(ratio "${t[file_socat256]}" "${t[file_v]}")x socat -b262144 (target: 0.5x or more)"
else
  echo "  the sender reported no secure connection: this build sends in plain text, so there is no encrypted row"
fi
echo
echo "Cost per file (files of 100 B, 500 to a folder; one run each, 100,000 best of $rounds), and the plain"
echo "tool's at the same count: the file system's own cost per file grows with the files it holds."
printf '| %8s | %9s | %11s | %15s | %15s | %15s |\n' "files" "time" "µs per file" "tar | socat | tar" "recv B per file" "send B per file"
printf '| %8s | %9s | %11s | %15s | %15s | %15s |\n' "---:" "---:" "---:" "---:" "---:" "---:"
for n in 10k 100k 200k; do
  k="small${n}_v"; p="small${n}_tar"; [ "$n" = 100k ] && k=small_v && p=small_tar
  count=${n%k}000
  printf '| %8s | %7s s | %11s | %10s µs | %15s | %15s |\n' "$count" "${t[$k]}" \
    "$(echo "scale=1; ${t[$k]} * 1000000 / $count" | bc)" "$(echo "scale=1; ${t[$p]} * 1000000 / $count" | bc)" \
    "$(( mem_r[$k] * 1024 / count ))" "$(( mem_s[$k] * 1024 / count ))"
done
echo
echo "  memory per added file from 10,000 to 200,000 files: receiver" \
  "$(( (mem_r[small200k_v] - mem_r[small10k_v]) * 1024 / 190000 )) B, sender" \
  "$(( (mem_s[small200k_v] - mem_s[small10k_v]) * 1024 / 190000 )) B"
