"""Stand-ins on loopback for the command-line tests of encrypted transfers.

  relay PORTFILE TARGET_PORT RECORD   passes one connection to TARGET_PORT both ways, recording every byte
  plain PORTFILE RECORD               a receiver of the older, unencrypted protocol: refuses any first
                                      message but an offer ("Invalid"), takes offers whatever their PIN,
                                      and appends what each connection sent to RECORD (one line each)
  guess PORT PIN SOURCE               one plain offer with PIN from address SOURCE; prints the answer
The listeners write their port to PORTFILE once listening.
"""
import json
import os
import socket
import struct
import sys
import threading


def listen(portfile):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    s.settimeout(60)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    return s


def recv_exact(c, n):
    out = b""
    while len(out) < n:
        got = c.recv(n - len(out))
        if not got:
            raise EOFError
        out += got
    return out


def recv_frame(c):
    n = struct.unpack(">I", recv_exact(c, 4))[0]
    return recv_exact(c, n)


def send_json(c, msg):
    body = json.dumps(msg).encode()
    c.sendall(struct.pack(">I", len(body)) + body)


def relay(portfile, target_port, record):
    s = listen(portfile)
    a, _ = s.accept()
    b = socket.create_connection(("127.0.0.1", int(target_port)), timeout=60)
    lock = threading.Lock()
    out = open(record, "wb")

    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with lock:
                    out.write(data)
                dst.sendall(data)
        except OSError:
            pass
        for sock in (src, dst):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    back = threading.Thread(target=pump, args=(b, a))
    back.start()
    pump(a, b)
    back.join()
    out.close()


def plain(portfile, record):
    s = listen(portfile)
    while True:
        try:
            c, _ = s.accept()
        except OSError:
            return
        seen = b""
        try:
            c.settimeout(30)
            first = recv_frame(c)
            seen += first
            msg = json.loads(first)
            if msg.get("type") != "offer":
                send_json(c, {"type": "response", "accept": False, "reason": "Invalid"})
            else:
                send_json(c, {"type": "response", "accept": True, "have": {}})
                for _ in range(int(msg.get("count", 0))):
                    header = recv_frame(c)
                    seen += header
                    seen += recv_exact(c, int(json.loads(header)["size"]))
                send_json(c, {"type": "done", "ok": True})
        except (OSError, EOFError, ValueError):
            pass
        c.close()
        with open(record, "ab") as f:
            f.write(seen.replace(b"\n", b" ") + b"\n")


def guess(port, pin, source):
    c = socket.socket()
    c.bind((source, 0))
    c.settimeout(20)
    c.connect(("127.0.0.1", int(port)))
    send_json(c, {"type": "offer", "pin": pin, "name": "g", "size": 1})
    print(json.loads(recv_frame(c)).get("reason", ""))


if __name__ == "__main__":
    {"relay": relay, "plain": plain, "guess": guess}[sys.argv[1]](*sys.argv[2:])
