"""A slow host for tests that need replies to take their time: a TUN device
in the test's private network namespace whose addresses answer ICMP echo
requests after a chosen delay. This kernel has no netem; the device's other
end is this process, which builds each echo reply itself and writes it back
once its time has come.

    with DelayedEchoes("10.77.0.0/24", {"10.77.0.2": 1.5, "10.77.0.3": 0}) as d:
        ...   # pings to 10.77.0.2 are answered 1.5 s late, 10.77.0.3 at once
        d.answered["10.77.0.2"]  # echo replies sent so far

Addresses of the prefix not in the map get no answer (lost)."""
import fcntl
import heapq
import ipaddress
import os
import select
import struct
import subprocess
import threading
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def echo_reply(packet):
    """The IPv4 echo reply to an IPv4 echo request, or None for anything else."""
    if len(packet) < 28 or packet[0] >> 4 != 4 or packet[9] != 1:
        return None
    ihl = (packet[0] & 0x0F) * 4
    icmp = bytearray(packet[ihl:])
    if len(icmp) < 8 or icmp[0] != 8:
        return None
    icmp[0] = 0
    icmp[2:4] = b"\0\0"
    icmp[2:4] = struct.pack("!H", _checksum(bytes(icmp)))
    header = bytearray(packet[:20])
    header[8] = 64
    header[12:16], header[16:20] = packet[16:20], packet[12:16]
    header[10:12] = b"\0\0"
    header[0] = 0x45
    struct.pack_into("!H", header, 2, 20 + len(icmp))
    header[10:12] = struct.pack("!H", _checksum(bytes(header)))
    return bytes(header) + bytes(icmp)


class DelayedEchoes:
    def __init__(self, prefix, delays, name="vdelay0"):
        net = ipaddress.ip_network(prefix)
        self.local = str(next(net.hosts()))
        self.prefix = prefix
        self.delays = dict(delays)
        self.name = name
        self.answered = {a: 0 for a in self.delays}
        self._stop = threading.Event()

    def __enter__(self):
        self.fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(self.fd, TUNSETIFF, struct.pack("16sH", self.name.encode(), IFF_TUN | IFF_NO_PI))
        plen = ipaddress.ip_network(self.prefix).prefixlen
        for cmd in (["ip", "addr", "add", f"{self.local}/{plen}", "dev", self.name],
                    ["ip", "link", "set", self.name, "up"]):
            subprocess.run(cmd, check=True, capture_output=True)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        os.close(self.fd)

    def _run(self):
        due = []  # (time, seq, reply, address)
        seq = 0
        while not self._stop.is_set():
            now = time.monotonic()
            while due and due[0][0] <= now:
                _, _, reply, addr = heapq.heappop(due)
                os.write(self.fd, reply)
                self.answered[addr] += 1
            wait = min(0.2, due[0][0] - now) if due else 0.2
            ready, _, _ = select.select([self.fd], [], [], max(wait, 0))
            if not ready:
                continue
            packet = os.read(self.fd, 65535)
            if len(packet) < 20:
                continue
            dst = str(ipaddress.IPv4Address(packet[16:20])) if packet[0] >> 4 == 4 else None
            if dst not in self.delays:
                continue
            reply = echo_reply(packet)
            if reply is None:
                continue
            seq += 1
            heapq.heappush(due, (time.monotonic() + self.delays[dst], seq, reply, dst))
