#!/usr/bin/env bash
# Nearby receivers end to end: real `vantelo receive`, `vantelo nearby` and `vantelo send` processes,
# with multicast kept on loopback, among stray, flooding and forged datagrams from stand-in peers on
# other loopback addresses (nearby_peers.py). Every wait is bounded.
set -euo pipefail

VANTELO=${1:?usage: nearby_e2e.sh PATH_TO_VANTELO}
CROWD_SECONDS=${CROWD_SECONDS:-40}
PEERS="python3 $(dirname "$0")/nearby_peers.py"
WORK=$(mktemp -d)
export XDG_CONFIG_HOME=$WORK/config
export VANTELO_NEARBY_IFACE=127.0.0.1
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"

# start_receiver OUT FOLDER [extra args]: `vantelo receive --json` writing to OUT; sets PID and PORT.
RECEIVERS=()
start_receiver() {
  local out=$1 folder=$2; shift 2
  mkdir -p "$folder"
  "$VANTELO" receive "$folder" --port 0 --pin 4321 --no-phone --json "$@" >"$out" 2>"$out.err" &
  PID=$!
  PIDS+=("$PID")
  RECEIVERS+=("$PID")
  wait_until 20 grep -q 'Listening started' "$out"
  PORT=$(grep -o 'port [0-9]*' "$out" | head -1 | cut -d' ' -f2)
}

# lists FILE PORT NAME: the `vantelo nearby --json` output FILE has the receiver on 127.0.0.1:PORT called NAME.
lists() {
  python3 - "$@" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
sys.exit(0 if any(r["port"] == int(sys.argv[2]) and r["address"] == "127.0.0.1" and r["name"] == sys.argv[3]
                  for r in rows) else 1)
PY
}

TAG=$RANDOM$RANDOM
head -c 5000 /dev/urandom >"$WORK/file.bin"

# --- crowded and long: three receivers and a stray sender; each keeps announcing and answering
PORTS=()
for i in 1 2 3; do
  start_receiver "$WORK/crowd$i.jsonl" "$WORK/crowd$i" --yes --name "crowd-$i-$TAG"
  PORTS+=("$PORT")
done
check "three receivers announce every period and answer every query for ${CROWD_SECONDS} s among stray datagrams" \
  $PEERS crowd "$CROWD_SECONDS" "${PORTS[@]}"
"$VANTELO" nearby --json --wait 3 >"$WORK/crowd.jsonl"
for i in 1 2 3; do
  check "receiver $i is still listed after the crowded run" lists "$WORK/crowd.jsonl" "${PORTS[$((i - 1))]}" "crowd-$i-$TAG"
done
check "a receiver is still reached by its name after the crowded run" \
  "$VANTELO" send "$WORK/file.bin" "crowd-2-$TAG" --pin 4321
check "what was sent by name arrived whole" cmp -s "$WORK/file.bin" "$WORK/crowd2/file.bin"

# --- a flood from one address cannot push the real receiver out, so an impostor of its name is
#     never taken for it: the sender lists both and asks for an address
$PEERS flood 6 "crowd-1-$TAG" "$WORK/impostor.hit" &
FLOOD_PID=$!
PIDS+=("$FLOOD_PID")
sleep 1
set +e
"$VANTELO" send "$WORK/file.bin" "crowd-1-$TAG" --pin 4321 >/dev/null 2>"$WORK/flood.err"
code=$?
set -e
wait "$FLOOD_PID" || true
check "the flooded sender refuses to choose between the real receiver and the impostor" test "$code" -eq 2
check "it names both" bash -c 'grep -q "several nearby receivers are called" "$1" && grep -q "127.0.0.1:$2" "$1"' _ \
  "$WORK/flood.err" "${PORTS[0]}"
check "nothing reached the impostor" test ! -e "$WORK/impostor.hit"

# --- a goodbye with another device id removes nobody
$PEERS forge-goodbye 5 "${PORTS[2]}" &
PIDS+=("$!")
sleep 0.5
"$VANTELO" nearby --json --wait 3 >"$WORK/forged.jsonl"
check "a forged goodbye leaves the receiver listed" lists "$WORK/forged.jsonl" "${PORTS[2]}" "crowd-3-$TAG"

# --- names that would rewrite the terminal are shown escaped; --json keeps the real text
TRICK=$'Off\u200bice\u202egpj.exe\u2028x  127.0.0.1:1  (Vantelo 9)\u2066'
$PEERS announce 6 "$TRICK" &
PIDS+=("$!")
sleep 0.5
"$VANTELO" nearby --wait 3 >"$WORK/tricky.txt"
"$VANTELO" nearby --json --wait 3 >"$WORK/tricky.jsonl"
check "the listing shows invisible and direction characters as escapes" \
  grep -qF 'Off\u200bice\u202egpj.exe\u2028x  127.0.0.1:1  (Vantelo 9)\u2066  127.0.0.4:9' "$WORK/tricky.txt"
no_raw() { ! grep -q $'\u200b\\|\u202e\\|\u2028\\|\u2066' "$1"; }
check "none of them reaches the terminal raw" no_raw "$WORK/tricky.txt"
check "--json keeps the real name" python3 -c '
import json, sys
sys.exit(0 if any(json.loads(l)["name"] == sys.argv[2] for l in open(sys.argv[1])) else 1)' "$WORK/tricky.jsonl" "$TRICK"

# An offered file's name is shown the same way in the receiver's question.
mkdir -p "$WORK/src"
BIDI_FILE=$'invoice\u202efdp.exe'
printf 'x' >"$WORK/src/$BIDI_FILE"
mkdir -p "$WORK/asked"
printf 'n\n' | "$VANTELO" receive "$WORK/asked" --port 0 --pin 4321 --no-phone --hidden >"$WORK/asked.out" 2>&1 &
PID=$!
PIDS+=("$PID")
wait_until 20 grep -q 'Listening started' "$WORK/asked.out"
PORT=$(grep -o 'port [0-9]*' "$WORK/asked.out" | head -1 | cut -d' ' -f2)
"$VANTELO" send "$WORK/src/$BIDI_FILE" "127.0.0.1:$PORT" --pin 4321 >/dev/null 2>&1 || true
check "the receiver's question shows the name's override as an escape" grep -qF 'Accept invoice\u202efdp.exe (' "$WORK/asked.out"
check "and never raw" no_raw "$WORK/asked.out"
kill "$PID"
wait "$PID" || true

# --- a name no nearby receiver has: said before trying it as a host name, and only if it can be one
start_receiver "$WORK/named.jsonl" "$WORK/named" --yes --hidden
"$VANTELO" send "$WORK/file.bin" localhost --port "$PORT" --pin 4321 >/dev/null 2>"$WORK/host.err" || true
check "the fallback to a host name is announced" \
  grep -qxF 'No nearby receiver is called localhost; trying localhost as a host name' "$WORK/host.err"
check "and the host was reached" cmp -s "$WORK/file.bin" "$WORK/named/file.bin"
for name in "Ofis Bilgisayari" "Çalışma" "localhost_x"; do
  set +e
  "$VANTELO" send "$WORK/file.bin" "$name" --port "$PORT" --pin 4321 >/dev/null 2>"$WORK/noname.err"
  code=$?
  set -e
  check "'$name' cannot be a host name: the send fails and says so" \
    bash -c '[ "$1" -ne 0 ] && grep -qF "No nearby receiver is called $2" "$3" && ! grep -q "trying" "$3"' _ \
    "$code" "$name" "$WORK/noname.err"
done

stopped_cleanly() {
  local p code=0
  for p in "${RECEIVERS[@]}"; do kill -TERM "$p"; wait "$p" || code=$?; done
  return $code
}
check "every receiver stops with 0 after all this" stopped_cleanly
wait  # the stand-in peers end on their own within seconds
PIDS=()

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
