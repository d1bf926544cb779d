"""Stand-in peers on the nearby receivers' multicast group, kept on loopback, for nearby_e2e.sh.

  crowd SECONDS PORT...       a stray datagram every 0.35 s and a query every 4 s while listening;
                              fails unless every receiver on PORT... answered every query within a
                              second and announced once a period (5 s) besides
  flood SECONDS NAME HITFILE  from 127.0.0.2, made-up receivers by the hundred a second; from 127.0.0.3,
                              an impostor that announces NAME and writes HITFILE if anyone connects
  forge-goodbye SECONDS PORT  goodbyes for the receiver on PORT with a device id that is not its own
  announce SECONDS NAME       from 127.0.0.4, a receiver called NAME (port 9)
  announce-at SECONDS NAME PORT DEVICE
                              from 127.0.0.1, a receiver called NAME on PORT with the device id DEVICE,
                              not announcing encryption
"""
import json
import socket
import sys
import threading
import time

GROUP, PORT = "239.255.42.99", 51889


def sender(source="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    return s


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    return s


def datagram(kind, name="", port=0, device="", version="1.0"):
    m = {"vantelo": 1, "kind": kind}
    if kind != "query":
        m.update(name=name, port=port, version=version, device=device)
    return json.dumps(m).encode()


def crowd(seconds, ports):
    ports = [int(p) for p in ports]
    heard = {p: [] for p in ports}
    queries = []  # (time sent, ports heard within a second)
    lis, out = listener(), sender()
    strays = [b"stray", b"{not json", b"\x00" * 900, datagram("announce", "stray", 7, "stray-device"),
              datagram("goodbye", "stray", 7, "stray-device")]
    start = time.monotonic()
    end = start + seconds
    next_stray, next_query, n = start, start + 2, 0
    while (now := time.monotonic()) < end:
        if now >= next_stray:
            out.sendto(strays[n % len(strays)], (GROUP, PORT))
            n += 1
            next_stray = now + 0.35
        if now >= next_query:
            out.sendto(datagram("query"), (GROUP, PORT))
            queries.append((now, set()))
            next_query = now + 4
        lis.settimeout(max(0.001, min(next_stray, next_query, end) - now))
        try:
            data, (addr, _) = lis.recvfrom(2048)
        except socket.timeout:
            continue
        got = time.monotonic()
        try:
            m = json.loads(data)
        except ValueError:
            continue
        if addr != "127.0.0.1" or not isinstance(m, dict) or m.get("kind") != "announce" or m.get("port") not in heard:
            continue
        heard[m["port"]].append(got)
        for sent, answered in queries:
            if got - sent <= 1.0:
                answered.add(m["port"])
    ok = True
    for p, times in heard.items():
        # Answers to these queries do not move a receiver's period; answers to other tests' only add.
        periodic = len(times) - sum(p in answered for _, answered in queries)
        marks = [start] + times + [end]
        gap = max(b - a for a, b in zip(marks, marks[1:]))
        print(f"receiver on port {p}: {len(times)} announcements, {periodic} besides answers, longest silence {gap:.1f} s")
        ok = ok and periodic >= int(seconds / 5) - 1 and gap <= 6.5
    for sent, answered in queries:
        if sent + 1.0 <= end and answered != set(ports):
            print(f"query at {sent - start:.1f} s unanswered by {sorted(set(ports) - answered)}")
            ok = False
    print(f"{len(queries)} queries, {n} stray datagrams")
    return 0 if ok else 1


def flood(seconds, name, hitfile):
    trap = socket.socket()
    trap.bind(("127.0.0.3", 0))
    trap.listen(8)
    trap_port = trap.getsockname()[1]

    def note_hits():
        c, _ = trap.accept()
        open(hitfile, "w").write("connected")
        c.close()

    threading.Thread(target=note_hits, daemon=True).start()
    fake, impostor = sender("127.0.0.2"), sender("127.0.0.3")
    real_like = datagram("announce", name, trap_port, "impostor-device")
    end, i = time.monotonic() + seconds, 0
    while time.monotonic() < end:
        for _ in range(12):  # 600 a second: the list's worth in under half a second, yet read in time
            fake.sendto(datagram("announce", f"fake-{i % 300}", 1000 + i % 300, "fake-device"), (GROUP, PORT))
            i += 1
        impostor.sendto(real_like, (GROUP, PORT))
        time.sleep(0.02)
    return 0


def forge_goodbye(seconds, port):
    out, end = sender(), time.monotonic() + seconds
    while time.monotonic() < end:
        out.sendto(datagram("goodbye", "forged", int(port), "not-the-receivers-device"), (GROUP, PORT))
        time.sleep(0.05)
    return 0


def announce(seconds, name):
    out, end = sender("127.0.0.4"), time.monotonic() + seconds
    while time.monotonic() < end:
        out.sendto(datagram("announce", name, 9, "named-device"), (GROUP, PORT))
        time.sleep(0.2)
    return 0


def announce_at(seconds, name, port, device):
    out, end = sender(), time.monotonic() + seconds
    while time.monotonic() < end:
        out.sendto(datagram("announce", name, int(port), device), (GROUP, PORT))
        time.sleep(0.2)
    return 0


if __name__ == "__main__":
    cmd, seconds, rest = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    sys.exit({"crowd": lambda: crowd(seconds, rest), "flood": lambda: flood(seconds, *rest),
              "forge-goodbye": lambda: forge_goodbye(seconds, *rest), "announce": lambda: announce(seconds, *rest),
              "announce-at": lambda: announce_at(seconds, *rest)}[cmd]())
