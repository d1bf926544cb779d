#!/usr/bin/env bash
# vantelo.exe under Wine and the Linux vantelo move a folder both ways on 127.0.0.1, encrypted (the
# default): Turkish names, every byte value, an empty file, a nested folder, byte-identical; then each
# side's receiver is killed with SIGKILL in the middle of a large file, started again, and the second
# send resumes. Every wait is bounded.
set -euo pipefail

LINUX=${1:?usage: wine_e2e.sh LINUX_VANTELO VANTELO_EXE WINE WINEPREFIX}
EXE=${2:?}
WINE=${3:?}
export WINEPREFIX=${4:?}
export WINEDEBUG=-all
export LC_ALL=C.UTF-8  # Wine hands command-line arguments over in the locale's encoding
WORK=$(mktemp -d)
export XDG_CONFIG_HOME=$WORK/config
export VANTELO_NEARBY_IFACE=127.0.0.1
RECV_PID=
cleanup() {
  [ -n "$RECV_PID" ] && kill -9 "$RECV_PID" 2>/dev/null || true
  wineserver -k 2>/dev/null || true  # this prefix's processes only
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/../cli/lib.sh"

[ -x "$LINUX" ] || { echo "no Linux vantelo at $LINUX (make build-test builds it)"; exit 1; }

# A Linux path as the Windows program sees it: Wine's drive Z: is the root folder.
win_path() { printf 'Z:%s' "${1//\//\\}"; }
win() { "$WINE" "$EXE" "$@"; }

# start_receiver linux|windows FOLDER: `receive --json` in the background; sets RECV_PID, RECV_OUT, PORT.
# Hidden: their announcements would reach the nearby tests that run beside this one.
start_receiver() {
  local side=$1 folder=$2
  RECV_OUT=$WORK/recv-$side-$RANDOM.jsonl
  if [ "$side" = windows ]; then
    # Not through win(): $! must be the Windows program's own process (wine execs into it).
    "$WINE" "$EXE" receive "$(win_path "$folder")" --port 0 --pin 4321 --json --yes --no-phone --hidden >"$RECV_OUT" 2>"$RECV_OUT.err" &
  else
    "$LINUX" receive "$folder" --port 0 --pin 4321 --json --yes --no-phone --hidden >"$RECV_OUT" 2>"$RECV_OUT.err" &
  fi
  RECV_PID=$!
  # Wine's first start in a new prefix makes the prefix: up to a minute or two on a loaded machine.
  wait_until 180 grep -q 'Listening started' "$RECV_OUT"
  PORT=$(grep -o 'port [0-9]*' "$RECV_OUT" | head -1 | cut -d' ' -f2)
}

stop_receiver() {
  kill -9 "$RECV_PID" 2>/dev/null || true
  wait "$RECV_PID" 2>/dev/null || true
  RECV_PID=
}

partial_bytes() { find "$1" -type f -printf '%s\n' 2>/dev/null | sort -n | tail -1; }
has_partial() { local b; b=$(partial_bytes "$1"); [ -n "$b" ] && [ "$b" -ge "$2" ]; }

# The folder: Turkish names (file, subfolders), all 256 byte values repeated, an empty file, nesting.
TR='ğüşıöçĞÜŞİÖÇ'
TOP="Tatil $TR"
SRC=$WORK/src/$TOP
mkdir -p "$SRC/iç klasör/derin ağaç" "$WORK/inbox-linux" "$WORK/inbox-windows"
python3 -c 'import sys; open(sys.argv[1], "wb").write(bytes(range(256)) * 4099)' "$SRC/bytes 0-255.bin"
: >"$SRC/boş.dat"
printf 'satır 1\r\nsatır 2\n' >"$SRC/$TR.txt"
head -c 300000 /dev/urandom >"$SRC/iç klasör/derin ağaç/çiçek.bin"
printf 'ÖÇ' >"$SRC/iç klasör/$TR"

# --- Windows sends, Linux receives
start_receiver linux "$WORK/inbox-linux"
check "vantelo.exe send exits 0 after the closing message" win send "$(win_path "$SRC")" "127.0.0.1:$PORT" --pin 4321
check "the folder arrives on Linux byte-identical" diff -r "$SRC" "$WORK/inbox-linux/$TOP"
check "the empty file arrives" test -f "$WORK/inbox-linux/$TOP/boş.dat" -a ! -s "$WORK/inbox-linux/$TOP/boş.dat"
check "the Linux receiver says it was encrypted" grep -q '"secure":true' "$RECV_OUT"
stop_receiver

# --- Linux sends, Windows receives.
start_receiver windows "$WORK/inbox-windows"
check "Linux send to vantelo.exe exits 0" "$LINUX" send "$SRC" "127.0.0.1:$PORT" --pin 4321
check "the folder arrives under Wine byte-identical" diff -r "$SRC" "$WORK/inbox-windows/$TOP"
check "the Windows receiver says it was encrypted" grep -q '"secure":true' "$RECV_OUT"

# --- the Windows receiver killed in the middle of a large file; started again, the send resumes.
# Random data at both ends and a hole between: large enough that the kill lands mid-transfer on
# loopback, cheap to make.
BIG=$WORK/src/large.bin
head -c $((16 * 1024 * 1024)) /dev/urandom >"$BIG"
head -c $((16 * 1024 * 1024)) /dev/urandom | dd of="$BIG" bs=1M seek=2032 conv=notrunc status=none
# interrupted_send INBOX SENDER...: the send runs until 32 MiB are held in INBOX, then the receiver is
# killed; the sender must fail. Sets held to the bytes kept.
interrupted_send() {
  local inbox=$1 pid code
  shift
  "$@" >/dev/null 2>"$WORK/interrupted-$RANDOM.err" &
  pid=$!
  check "partial data appears in $inbox" wait_until 60 has_partial "$inbox" $((32 * 1024 * 1024))
  stop_receiver
  set +e
  wait "$pid"
  code=$?
  set -e
  check "the sender fails when the receiver dies" test "$code" -ne 0
  held=$(partial_bytes "$inbox")
}
interrupted_send "$WORK/inbox-windows" "$LINUX" send "$BIG" "127.0.0.1:$PORT" --pin 4321
check "the interrupted file is not in place" test ! -e "$WORK/inbox-windows/large.bin"
start_receiver windows "$WORK/inbox-windows"
check "the second send completes" "$LINUX" send "$BIG" "127.0.0.1:$PORT" --pin 4321
check "the resumed file is byte-identical" cmp "$BIG" "$WORK/inbox-windows/large.bin"
check "the receiver resumed rather than started over" grep -q 'RESUMING' "$RECV_OUT"
check "what was held before the kill was kept" test "$held" -ge $((32 * 1024 * 1024))
started_from_held() {
  python3 - "$RECV_OUT" "$held" <<'PY'
import json, sys
done = [json.loads(l)["payload"]["done"] for l in open(sys.argv[1]) if '"recv_progress"' in l]
sys.exit(0 if done and min(done) >= int(sys.argv[2]) else 1)
PY
}
check "the second send carried only the rest" started_from_held
stop_receiver

# --- the other way: the Linux receiver killed while vantelo.exe sends; the Windows sender resumes
mkdir -p "$WORK/inbox-linux2"
start_receiver linux "$WORK/inbox-linux2"
interrupted_send "$WORK/inbox-linux2" win send "$(win_path "$BIG")" "127.0.0.1:$PORT" --pin 4321
start_receiver linux "$WORK/inbox-linux2"
check "the second vantelo.exe send completes" win send "$(win_path "$BIG")" "127.0.0.1:$PORT" --pin 4321
check "the file resumed from Windows is byte-identical" cmp "$BIG" "$WORK/inbox-linux2/large.bin"
check "the Linux receiver resumed rather than started over" grep -q 'RESUMING' "$RECV_OUT"
check "the second vantelo.exe send carried only the rest" started_from_held
stop_receiver

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
