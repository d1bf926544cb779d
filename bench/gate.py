"""A relay on loopback for the benchmark's encrypted-or-plain pair: every connection is spliced through
to the receiver on TARGET_PORT (kernel to kernel, no copy here), except that in "plain" mode the first
connection is answered as an older receiver answers the encrypted hello, so the sender (run with
--allow-plain) sends the same transfer unencrypted on its next connection. Both rows of the pair go
through this relay, so their ratio is the cost of encryption alone.

  gate.py MODE PORTFILE TARGET_PORT      MODE: plain or relay
"""
import json
import os
import socket
import struct
import sys
import threading

CHUNK = 1 << 20


def pump(src, dst):
    r, w = os.pipe()
    try:
        while True:
            n = os.splice(src.fileno(), w, CHUNK)
            if n == 0:
                break
            while n:
                n -= os.splice(r, dst.fileno(), n)
    except OSError:
        pass
    finally:
        os.close(r)
        os.close(w)
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def answer_plain(c):
    # The hello's frame is read whole (4-byte length, then the text), then refused as "Invalid".
    head = c.recv(4, socket.MSG_WAITALL)
    if len(head) == 4:
        c.recv(struct.unpack(">I", head)[0], socket.MSG_WAITALL)
        body = json.dumps({"type": "response", "accept": False, "reason": "Invalid"}).encode()
        c.sendall(struct.pack(">I", len(body)) + body)
    c.close()


def main(mode, portfile, target_port):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    first = mode == "plain"
    while True:
        c, _ = s.accept()
        if first:
            first = False
            answer_plain(c)
            continue
        r = socket.create_connection(("127.0.0.1", int(target_port)))
        threading.Thread(target=pump, args=(c, r), daemon=True).start()
        threading.Thread(target=pump, args=(r, c), daemon=True).start()


if __name__ == "__main__":
    main(*sys.argv[1:4])
