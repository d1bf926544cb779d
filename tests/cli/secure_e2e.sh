#!/usr/bin/env bash
# Encrypted transfers through real `vantelo` processes on loopback: a recording relay between
# `vantelo send` and `vantelo receive` sees nothing readable; an older, unencrypted receiver is sent
# to only with --allow-plain, and never when its link says it encrypts; plain senders are refused
# under --require-encryption; wrong PINs from many addresses retire the PIN. Every wait is bounded.
set -euo pipefail

VANTELO=${1:?usage: secure_e2e.sh PATH_TO_VANTELO}
PEERS=$(dirname "$0")/wire_peers.py
WORK=$(mktemp -d)
export XDG_CONFIG_HOME=$WORK/config
export VANTELO_NEARBY_IFACE=127.0.0.1
RECV_PID=
HELPER_PID=
cleanup() {
  [ -n "$RECV_PID" ] && kill -9 "$RECV_PID" 2>/dev/null || true
  [ -n "$HELPER_PID" ] && kill -9 "$HELPER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"
start_receiver() {  # start_receiver FOLDER [extra args]: sets RECV_PID, RECV_OUT and PORT
  local folder=$1; shift
  RECV_OUT=$WORK/recv-$RANDOM.jsonl
  "$VANTELO" receive "$folder" --port 0 --json --no-phone --hidden "$@" >"$RECV_OUT" 2>"$RECV_OUT.err" &
  RECV_PID=$!
  wait_until 20 grep -q 'Listening started' "$RECV_OUT"
  PORT=$(grep -o 'port [0-9]*' "$RECV_OUT" | head -1 | cut -d' ' -f2)
}
stop_receiver() {
  [ -n "$RECV_PID" ] || return 0
  kill "-${1:-TERM}" "$RECV_PID" 2>/dev/null || true
  local code=0
  wait "$RECV_PID" || code=$?
  RECV_PID=
  return $code
}
start_helper() {  # start_helper MODE ARGS...: a wire_peers.py listener; sets HELPER_PID and HELPER_PORT
  local portfile=$WORK/helper-$RANDOM.port
  python3 "$PEERS" "$1" "$portfile" "${@:2}" &
  HELPER_PID=$!
  wait_until 10 test -s "$portfile"
  HELPER_PORT=$(cat "$portfile")
}
stop_helper() {
  kill "$HELPER_PID" 2>/dev/null || true
  wait "$HELPER_PID" 2>/dev/null || true
  HELPER_PID=
}
not_in() {  # not_in FILE TEXT: the bytes of FILE do not contain TEXT
  ! grep -aqF -- "$2" "$1"
}

mkdir -p "$WORK/src" "$WORK/inbox"

# --- nothing readable crosses between two real processes: not the PIN, a name, or the content
MARKER=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
SECRET_NAME="quarterly-salaries-$RANDOM.txt"
{ echo "begin $MARKER end"; head -c 400000 /dev/urandom; } >"$WORK/src/$SECRET_NAME"
start_receiver "$WORK/inbox" --yes --pin 52719
start_helper relay "$PORT" "$WORK/wire.bin"
"$VANTELO" send "$WORK/src/$SECRET_NAME" "127.0.0.1:$HELPER_PORT" --pin 52719 >"$WORK/send.out" 2>"$WORK/send.err"
stop_helper
check "the file arrived byte-identical through the relay" cmp -s "$WORK/src/$SECRET_NAME" "$WORK/inbox/$SECRET_NAME"
check "the sender names the secure connection and its suite" \
  grep -qx 'Secure connection: PIN verified (TLS 1.3, TLS_AES_128_GCM_SHA256)' "$WORK/send.err"
check "the relay carried the transfer" test "$(stat -c %s "$WORK/wire.bin")" -gt 400000
check "the PIN's digits never crossed" not_in "$WORK/wire.bin" 52719
check "the file's name never crossed" not_in "$WORK/wire.bin" "$SECRET_NAME"
check "the content's marker never crossed" not_in "$WORK/wire.bin" "$MARKER"
check "the offer never crossed readable" not_in "$WORK/wire.bin" '"offer"'
check "the receiver logged an encrypted sender" grep -q 'sifreli baglanti (encrypted, PIN verified)' "$RECV_OUT"
check "the receiver's history marks it secure" \
  grep -q '"secure": true' "$XDG_CONFIG_HOME"/*/history.json

# --- plain senders are refused under --require-encryption, with the reason older senders show
stop_receiver
start_receiver "$WORK/inbox" --yes --pin 4321 --require-encryption
check "a plain offer is refused: Encryption required" \
  test "$(python3 "$PEERS" guess "$PORT" 4321 127.0.0.1)" = "Encryption required"
check "an encrypted send still gets in" "$VANTELO" send "$WORK/src/$SECRET_NAME" "127.0.0.1:$PORT" --pin 4321
check "beside the first copy" test "$(ls "$WORK/inbox" | wc -l)" -eq 2

# --- an older, unencrypted receiver: refused without --allow-plain, nothing sent; sent with it
printf 'for an older receiver' >"$WORK/src/old.txt"
start_helper plain "$WORK/plain.rec"
set +e
"$VANTELO" send "$WORK/src/old.txt" "127.0.0.1:$HELPER_PORT" --pin 4321 2>"$WORK/noplain.err"
code=$?
set -e
check "without --allow-plain the send fails" test "$code" -ne 0
check "and says the receiver does not encrypt" grep -q 'does not support encryption' "$WORK/noplain.err"
check "only the hello reached it, without the PIN or the name" \
  bash -c '[ "$(wc -l <"$1")" -eq 1 ] && ! grep -aq 4321 "$1" && ! grep -aq old.txt "$1"' _ "$WORK/plain.rec"
"$VANTELO" send "$WORK/src/old.txt" "127.0.0.1:$HELPER_PORT" --pin 4321 --allow-plain 2>"$WORK/plain.err"
code=$?
check "with --allow-plain it is sent unencrypted" test "$code" -eq 0
check "as an older receiver expects: the PIN in the offer" grep -aq '"pin": *"4321"' "$WORK/plain.rec"
check "no secure line for a plain transfer" not_in "$WORK/plain.err" "Secure connection"
set +e
"$VANTELO" send "$WORK/src/old.txt" "vantelo://127.0.0.1:$HELPER_PORT/4321?e=1" --allow-plain 2>"$WORK/link.err"
code=$?
set -e
check "a ?e=1 link is never sent to unencrypted, even with --allow-plain" test "$code" -ne 0
check "and says why" grep -q 'did not answer securely' "$WORK/link.err"
check "the PIN reached it only in the allowed send" test "$(grep -ac 4321 "$WORK/plain.rec")" -eq 1
stop_helper

# --- both ends remember each other's device; a device that encrypted before is never sent to
# unencrypted, wherever it now listens: a plain impostor announcing its id is sent only the hello
device_of() {  # device_of CONFIG_HOME: the device id stored there
  python3 -c 'import glob, json, sys; print(json.load(open(glob.glob(sys.argv[1] + "/*/device.json")[0]))["device_id"])' "$1"
}
remembers() {  # remembers CONFIG_HOME DEVICE: peers.json there lists DEVICE as encrypting
  python3 -c 'import glob, json, sys; sys.exit(sys.argv[2] not in json.load(open(glob.glob(sys.argv[1] + "/*/peers.json")[0]))["devices"])' "$1" "$2"
}
SENDER_HOME=$WORK/sender-config
stop_receiver
start_receiver "$WORK/inbox" --yes --pin 6142
printf 'to a device' >"$WORK/src/device.txt"
check "a sender with its own device id sends encrypted" \
  env XDG_CONFIG_HOME="$SENDER_HOME" "$VANTELO" send "$WORK/src/device.txt" "127.0.0.1:$PORT" --pin 6142
RECV_DEVICE=$(device_of "$XDG_CONFIG_HOME")
SEND_DEVICE=$(device_of "$SENDER_HOME")
check "the two devices differ" test "$RECV_DEVICE" != "$SEND_DEVICE"
check "the sender remembers the receiver's device" remembers "$SENDER_HOME" "$RECV_DEVICE"
check "the receiver remembers the sender's device" remembers "$XDG_CONFIG_HOME" "$SEND_DEVICE"
# Both ends of the relayed transfer above ran with this configuration, so this id went both ways.
check "the device id never crossed readable" not_in "$WORK/wire.bin" "$RECV_DEVICE"
stop_receiver
rm -f "$WORK/plain.rec"
start_helper plain "$WORK/plain.rec"
IMPOSTOR="Studio-$RANDOM"
python3 "$(dirname "$0")/nearby_peers.py" announce-at 8 "$IMPOSTOR" "$HELPER_PORT" "$RECV_DEVICE" &
ANNOUNCER=$!
set +e
env XDG_CONFIG_HOME="$SENDER_HOME" "$VANTELO" send "$WORK/src/device.txt" "$IMPOSTOR" --pin 6142 --allow-plain \
  2>"$WORK/device.err"
code=$?
set -e
wait "$ANNOUNCER" || true
check "a remembered device answering plain is not sent to, even with --allow-plain" test "$code" -ne 0
check "and the sender says why" grep -q 'used encryption before' "$WORK/device.err"
check "only the hello reached the impostor" \
  bash -c '[ "$(wc -l <"$1")" -eq 1 ] && ! grep -aq 6142 "$1" && ! grep -aq device.txt "$1"' _ "$WORK/plain.rec"
stop_helper

# --- ten wrong PINs from ten addresses retire the PIN: a random one is replaced, a chosen one ends
guess_ten() {
  for i in 1 2 3 4 5 6 7 8 9 10; do python3 "$PEERS" guess "$PORT" 000$i "127.0.3.$i" >/dev/null; done
}
stop_receiver
start_receiver "$WORK/inbox" --yes --pin 4321
guess_ten
set +e
wait_until 20 bash -c '! kill -0 '"$RECV_PID"' 2>/dev/null'
stop_receiver
code=$?
set -e
check "a receiver with --pin stops with exit 1" test "$code" -eq 1
check "and says the PIN no longer works" grep -q 'this PIN no longer works' "$RECV_OUT.err"
start_receiver "$WORK/inbox" --yes
guess_ten
check "a random PIN is replaced by a new one" wait_until 20 grep -q 'New PIN: [0-9]' "$RECV_OUT.err"
NEW_PIN=$(grep -o 'New PIN: [0-9]*' "$RECV_OUT.err" | head -1 | cut -d' ' -f3)
printf 'after the new PIN' >"$WORK/src/after.txt"
check "the new PIN works on the same port" "$VANTELO" send "$WORK/src/after.txt" "127.0.0.1:$PORT" --pin "$NEW_PIN"
stop_receiver || true

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
