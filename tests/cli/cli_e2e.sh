#!/usr/bin/env bash
# End-to-end tests of the command line: real `vantelo receive` and `vantelo send` processes on loopback,
# killed half-way with SIGKILL and resumed. Every wait is bounded.
set -euo pipefail

VANTELO=${1:?usage: cli_e2e.sh PATH_TO_VANTELO}
WORK=$(mktemp -d)
export XDG_CONFIG_HOME=$WORK/config
export VANTELO_NEARBY_IFACE=127.0.0.1  # receivers announce on loopback only
RECV_PID=
cleanup() {
  [ -n "$RECV_PID" ] && kill -9 "$RECV_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/lib.sh"

# start_receiver FOLDER [extra args]: runs `vantelo receive --json` and sets RECV_PID and PORT.
start_receiver() {
  local folder=$1; shift
  RECV_OUT=$WORK/recv-$RANDOM.jsonl
  "$VANTELO" receive "$folder" --port 0 --pin 4321 --json "$@" >"$RECV_OUT" 2>"$RECV_OUT.err" &
  RECV_PID=$!
  wait_until 20 grep -q 'Listening started' "$RECV_OUT"
  PORT=$(grep -o 'port [0-9]*' "$RECV_OUT" | head -1 | cut -d' ' -f2)
}

# stop_receiver [SIGNAL]: stops the receiver (SIGTERM by default) and returns its exit code.
stop_receiver() {
  kill "-${1:-TERM}" "$RECV_PID"
  local code=0
  wait "$RECV_PID" || code=$?
  RECV_PID=
  return $code
}

# largest regular file size below a folder (the partial data of a transfer under way)
partial_bytes() { find "$1" -type f -printf '%s\n' 2>/dev/null | sort -n | tail -1; }
has_partial() { local b; b=$(partial_bytes "$1"); [ -n "$b" ] && [ "$b" -ge "$2" ]; }
count_files() { find "$1" -type f 2>/dev/null | wc -l; }
has_files() { [ "$(count_files "$1")" -ge "$2" ]; }

mkdir -p "$WORK/src" "$WORK/inbox"

# --- a folder with nested subfolders, empty files, spaces and non-ASCII names arrives byte-identical
album="$WORK/src/Yaz Tatili ğüşiöç"
mkdir -p "$album/alt klasör/derin" "$album/bos"
printf 'merhaba' >"$album/not defteri.txt"
: >"$album/alt klasör/empty.dat"
head -c 300000 /dev/urandom >"$album/alt klasör/derin/çiçek.jpg"
start_receiver "$WORK/inbox" --yes
check "send exits 0 after the closing message" "$VANTELO" send "$album" "127.0.0.1:$PORT" --pin 4321
check "folder is byte-identical" diff -r --exclude=bos "$album" "$WORK/inbox/Yaz Tatili ğüşiöç"
check "empty subfolders are not created" test ! -e "$WORK/inbox/Yaz Tatili ğüşiöç/bos"

# --- a file whose cleaned name is a folder of the same send ("a:b" beside "a_b/") is numbered
mkdir -p "$WORK/src/clash/a_b"
printf 'file' >"$WORK/src/clash/a:b"
printf 'inside' >"$WORK/src/clash/a_b/c.txt"
check "a file and a folder that clean alike arrive" "$VANTELO" send "$WORK/src/clash" "127.0.0.1:$PORT" --pin 4321
check "the file is numbered beside the folder" test "$(cat "$WORK/inbox/clash/a_b (1)")" = file
check "the folder keeps its file" test "$(cat "$WORK/inbox/clash/a_b/c.txt")" = inside

# --- the pasted connection text works as TARGET, and a wrong PIN is refused with its reason
printf 'x' >"$WORK/src/one.txt"
share="🔗 vantelo://127.0.0.1:$PORT/4321"
check "a pasted connection link is a target" "$VANTELO" send "$WORK/src/one.txt" "$share"
set +e
"$VANTELO" send "$WORK/src/one.txt" "127.0.0.1:$PORT" --pin 0000 2>"$WORK/wrong.err"
code=$?
set -e
check "wrong PIN exits non-zero" test "$code" -ne 0
check "wrong PIN reason on stderr" grep -q 'Wrong PIN' "$WORK/wrong.err"
check "json lines only on stdout" python3 -c '
import json,sys
for line in open(sys.argv[1]): json.loads(line)' "$RECV_OUT"

# --- kill -9 of the sender in the middle of a large file, then resume without a prompt
head -c $((384 * 1024 * 1024)) /dev/urandom >"$WORK/src/big.bin"
"$VANTELO" send "$WORK/src/big.bin" "127.0.0.1:$PORT" --pin 4321 >/dev/null 2>&1 &
SEND_PID=$!
check "partial data appears" wait_until 30 has_partial "$WORK/inbox" $((8 * 1024 * 1024))
kill -9 "$SEND_PID" 2>/dev/null || true
wait "$SEND_PID" 2>/dev/null || true
check "interrupted file is not in place" test ! -e "$WORK/inbox/big.bin"
wait_until 10 grep -q 'Transfer interrupted' "$RECV_OUT" || true
prompts_before=$(grep -c '"event":"incoming"' "$RECV_OUT" || true)
check "resumed send completes" "$VANTELO" send "$WORK/src/big.bin" "127.0.0.1:$PORT" --pin 4321
check "resumed file is byte-identical" cmp "$WORK/src/big.bin" "$WORK/inbox/big.bin"
check "resume asked nobody" test "$(grep -c '"event":"incoming"' "$RECV_OUT")" -eq "$prompts_before"
check "resume logged" grep -q 'RESUMING' "$RECV_OUT"

# --- kill -9 of the receiver in the middle of a folder, restart, resume
mkdir -p "$WORK/src/many/a/b"
for i in $(seq 1 120); do head -c $((1024 * 1024)) /dev/urandom >"$WORK/src/many/a/b/f$i.bin"; done
for i in $(seq 1 200); do printf 'small %s' "$i" >"$WORK/src/many/a/s$i.txt"; done
# Thousands of small files, which the receiver writes on helper threads: what the kill finds queued
# and unwritten must be asked for again.
head -c $((3000 * 2048)) /dev/urandom | split -b 2048 -a 4 - "$WORK/src/many/c-"
for d in $(seq 1 30); do mkdir -p "$WORK/src/many/c/$d" && mv $(ls -d "$WORK/src/many/c-"* | head -100) "$WORK/src/many/c/$d/"; done
"$VANTELO" send "$WORK/src/many" "127.0.0.1:$PORT" --pin 4321 >/dev/null 2>"$WORK/killed-recv.err" &
SEND_PID=$!
check "folder partial data appears" wait_until 30 has_files "$WORK/inbox" 300
kill -9 "$RECV_PID"
wait "$RECV_PID" 2>/dev/null || true
RECV_PID=
set +e
wait "$SEND_PID"
code=$?
set -e
check "sender fails when the receiver dies" test "$code" -ne 0
check "nothing half-done is moved into place" test ! -e "$WORK/inbox/many"
start_receiver "$WORK/inbox" --yes
check "folder resume completes" "$VANTELO" send "$WORK/src/many" "127.0.0.1:$PORT" --pin 4321
check "resumed folder is byte-identical" diff -r "$WORK/src/many" "$WORK/inbox/many"
check "folder resume asked nobody" test "$(grep -c '"event":"incoming"' "$RECV_OUT" || true)" -eq 0

# --- kill -9 of the receiver in the middle of a phone upload: nothing under the upload's name; the
#     retry lands under the original name and the dead upload's part file is swept
phone_key() { grep -o '"url":"[^"]*' "$RECV_OUT" | head -1 | grep -o 'k=[A-Za-z0-9_-]*' | cut -d= -f2; }
wait_until 20 grep -q '"phone_ready"' "$RECV_OUT"
KEY=$(phone_key)
head -c $((4 * 1024 * 1024)) /dev/urandom >"$WORK/src/clip.mp4"
python3 - "$KEY" "$WORK/src/clip.mp4" <<'PY' &
import socket, sys, time
body = open(sys.argv[2], "rb").read()
s = socket.create_connection(("127.0.0.1", 8770))
s.sendall(b"POST /up?k=%s&name=clip.mp4 HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % (sys.argv[1].encode(), len(body)))
s.sendall(body[: len(body) // 2])
time.sleep(30)
PY
UPLOAD_PID=$!
check "the cut-off upload's bytes are on disk" wait_until 20 has_partial "$WORK/inbox" $((2 * 1024 * 1024))
kill -9 "$RECV_PID"
wait "$RECV_PID" 2>/dev/null || true
RECV_PID=
kill "$UPLOAD_PID" 2>/dev/null || true
wait "$UPLOAD_PID" 2>/dev/null || true
check "nothing under the upload's name" test ! -e "$WORK/inbox/clip.mp4"
start_receiver "$WORK/inbox" --yes
wait_until 20 grep -q '"phone_ready"' "$RECV_OUT"
check "the dead upload's part file is swept" bash -c '! ls -A "$1" | grep -q "^\.phone-"' _ "$WORK/inbox"
python3 - "$(phone_key)" "$WORK/src/clip.mp4" <<'PY'
import socket, sys
body = open(sys.argv[2], "rb").read()
s = socket.create_connection(("127.0.0.1", 8770))
s.sendall(b"POST /up?k=%s&name=clip.mp4 HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % (sys.argv[1].encode(), len(body)) + body)
s.shutdown(socket.SHUT_WR)
while s.recv(65536):
    pass
PY
check "the retry lands under the original name" cmp "$WORK/src/clip.mp4" "$WORK/inbox/clip.mp4"

# --- a user who answers no on the terminal declines; SIGTERM stops cleanly with exit 0
check "receiver stops with 0 on SIGTERM" stop_receiver
RECV_OUT=$WORK/prompted.out
printf 'n\nn\nn\n' | "$VANTELO" receive "$WORK/inbox" --port 0 --pin 4321 >"$RECV_OUT" 2>&1 &
RECV_PID=$!
wait_until 20 grep -q 'Listening started' "$RECV_OUT"
PORT=$(grep -o 'port [0-9]*' "$RECV_OUT" | head -1 | cut -d' ' -f2)
set +e
"$VANTELO" send "$WORK/src/one.txt" "127.0.0.1:$PORT" --pin 4321 2>"$WORK/declined.err"
code=$?
set -e
check "declined on the terminal" grep -q 'Receiver declined' "$WORK/declined.err"
check "declined send exits non-zero" test "$code" -ne 0
check "the prompt names the offer" grep -q 'Accept one.txt' "$RECV_OUT"
# Names that would reverse their extension or break the prompt's line are shown on one line.
printf 'x' >"$WORK/src/invoice"$'\xe2\x80\xae'"fdp.exe"
printf 'x' >"$WORK/src/two"$'\n'"lines"$'\xe2\x80\xa8'".txt"
for f in "invoice"$'\xe2\x80\xae'"fdp.exe" "two"$'\n'"lines"$'\xe2\x80\xa8'".txt"; do
  "$VANTELO" send "$WORK/src/$f" "127.0.0.1:$PORT" --pin 4321 2>/dev/null || true
done
check "a reversed extension is shown escaped" grep -qF 'Accept invoice\u202efdp.exe (1 B' "$RECV_OUT"
check "line breaks in a name stay on the prompt's line" grep -qF 'Accept two_lines\u2028.txt (1 B' "$RECV_OUT"
rm -f "$WORK/src/invoice"$'\xe2\x80\xae'"fdp.exe" "$WORK/src/two"$'\n'"lines"$'\xe2\x80\xa8'".txt"
check "interactive receiver stops with 0 on SIGINT" stop_receiver INT

# --- a refusal reason carrying terminal escapes is printed with them made visible, never acted on
python3 - "$WORK/fake.port" <<'PY' &
import json, socket, struct, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
s.settimeout(20)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
c, _ = s.accept()
n = struct.unpack(">I", c.recv(4, socket.MSG_WAITALL))[0]
c.recv(n, socket.MSG_WAITALL)
body = json.dumps({"type": "response", "accept": False, "reason": "\u001b[2J\u001b[Hgotcha\u0007"}).encode()
c.sendall(struct.pack(">I", len(body)) + body)
c.close()
PY
FAKE_PID=$!
wait_until 10 test -s "$WORK/fake.port"
set +e
"$VANTELO" send "$WORK/src/one.txt" "127.0.0.1:$(cat "$WORK/fake.port")" --pin 4321 2>"$WORK/spoof.err"
set -e
wait "$FAKE_PID" || true
check "a refusal shows its escapes as text" grep -qF 'refused: \x1b[2J\x1b[Hgotcha\x07' "$WORK/spoof.err"
check "no raw escape reaches the terminal" bash -c '! grep -q $'"'"'\e'"'"' "$1"' _ "$WORK/spoof.err"

# --- kill -9 of `vantelo receive --remote`: the tunnel tool (a stand-in on the search path) goes too
mkdir -p "$WORK/toolbin"
cat >"$WORK/toolbin/cloudflared" <<SH
#!/bin/sh
if [ "\$1" = --version ]; then echo 'cloudflared version 2024.1.0'; exit 0; fi
echo \$\$ > "$WORK/tool.pid"
echo 'INF |  https://stand-in-tunnel.trycloudflare.com  |'
while :; do sleep 0.2; done
SH
chmod +x "$WORK/toolbin/cloudflared"
PATH="$WORK/toolbin:$PATH" start_receiver "$WORK/inbox" --yes --remote
check "the remote link comes up" wait_until 20 grep -q 'Remote link: https://stand-in-tunnel' "$RECV_OUT.err"
TOOL_PID=$(cat "$WORK/tool.pid")
kill -9 "$RECV_PID"
wait "$RECV_PID" 2>/dev/null || true
RECV_PID=
# gone: no such process, or only its exit status left for a parent to collect
tool_gone() { ! kill -0 "$TOOL_PID" 2>/dev/null || [ "$(ps -o stat= -p "$TOOL_PID" | cut -c1)" = Z ]; }
check "the tunnel tool ends within a second" wait_until 1 tool_gone

# --- closing the terminal (SIGHUP) stops the receiver as cleanly as Ctrl-C
start_receiver "$WORK/inbox" --yes
check "receiver stops with 0 on SIGHUP" stop_receiver HUP

# --- nearby receivers: listed by `vantelo nearby`, and sent to by name
mkdir -p "$WORK/nearby-inbox" "$WORK/hidden-inbox"
NAME="e2e-receiver-$RANDOM$RANDOM"
start_receiver "$WORK/nearby-inbox" --yes --no-phone --name "$NAME"
"$VANTELO" nearby --json --wait 3 >"$WORK/nearby.jsonl"
lists_receiver() {
  python3 - "$WORK/nearby.jsonl" "$PORT" "$NAME" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
sys.exit(0 if any(r["port"] == int(sys.argv[2]) and r["address"] == "127.0.0.1" and r["name"] == sys.argv[3]
                  for r in rows) else 1)
PY
}
check "vantelo nearby --json lists the running receiver with its name, address and port" lists_receiver
head -c 5000 /dev/urandom >"$WORK/by-name.bin"
check "vantelo send FILE NAME reaches the receiver of that name" \
  "$VANTELO" send "$WORK/by-name.bin" "$NAME" --pin 4321
check "what was sent by name arrived whole" cmp -s "$WORK/by-name.bin" "$WORK/nearby-inbox/by-name.bin"
hidden_not_listed() {
  start_receiver "$WORK/hidden-inbox" --yes --no-phone --hidden
  "$VANTELO" nearby --json --wait 2 >"$WORK/nearby2.jsonl"
  ! grep -q "\"port\":$PORT[,}]" "$WORK/nearby2.jsonl"
}
stop_receiver INT >/dev/null || true
check "a receiver started with --hidden is not listed" hidden_not_listed
stop_receiver INT >/dev/null || true

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
