#!/usr/bin/env python3
# Opens N connections that never send a byte, then times one normal request.
#   bench/web/idle_probe.py PORT N   (against build/bench/web/web_bench_server; raise ulimit -n)
import socket, time, sys
port = int(sys.argv[1]); n = int(sys.argv[2])
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port)); socks.append(s)
time.sleep(0.5)
t0 = time.monotonic()
s = socket.create_connection(("127.0.0.1", port), timeout=20)
s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
data = b""
try:
    while True:
        d = s.recv(4096)
        if not d: break
        data += d
except Exception as e:
    print("error", e)
dt = time.monotonic() - t0
print(f"{n} idle connections open: request answered {data[:15]!r} in {dt*1000:.1f} ms")
