#!/usr/bin/env python3
"""Clients for bench/load/run.sh: each scenario prints one result line as JSON.

  crowd PORT IDLE SLOW ROUNDS  latency of a served client alone, then beside IDLE silent
                               connections and SLOW clients that send a request head one byte a
                               second; how the crowd's connections end
  sign_pdf PORT PDF N          N concurrent /sign_pdf requests, after one alone
  leave PORT PDF               a /sign_pdf whose client leaves as soon as it has sent it
  in_flight PORT PDF           sends a /sign_pdf and prints "sent" once the request is out, then
                               the answer's status when it arrives (for the SIGTERM scenario)
"""
import base64
import json
import socket
import statistics
import sys
import threading
import time

HOST = "127.0.0.1"


def request(port, method, path, body=b"", headers=None, timeout=120):
    head = f"{method} {path} HTTP/1.1\r\nhost: {HOST}\r\nconnection: close\r\n"
    for name, value in (headers or {}).items():
        head += f"{name}: {value}\r\n"
    if body:
        head += f"content-length: {len(body)}\r\n"
    sock = socket.create_connection((HOST, port), timeout=timeout)
    sock.sendall(head.encode() + b"\r\n" + body)
    return sock


def read_answer(sock):
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    sock.close()
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    return status, data.partition(b"\r\n\r\n")[2]


def get(port, path):
    start = time.perf_counter()
    status, _ = read_answer(request(port, "GET", path))
    return status, time.perf_counter() - start


def sign_pdf_body(pdf_path):
    pdf = open(pdf_path, "rb").read()
    return json.dumps({"serial": SERIAL, "frase": base64.b64encode(pdf).decode()}).encode()


def post_sign_pdf(port, body):
    return request(port, "POST", "/sign_pdf", body, {"content-type": "application/json"})


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def served_latencies(port, rounds):
    times, failures = [], 0
    for _ in range(rounds):
        status, elapsed = get(port, "/certificates")
        failures += status != 200
        times.append(elapsed * 1000)
    return times, failures


def crowd(port, idle, slow, rounds):
    alone, alone_failures = served_latencies(port, rounds)
    crowd_sockets, opened, refused = [], 0, 0
    for i in range(idle + slow):
        try:
            s = socket.create_connection((HOST, port), timeout=10)
            opened += 1
            crowd_sockets.append((s, i >= idle))
        except OSError:
            refused += 1
    slow_head = b"GET /certificates HTTP/1.1\r\nhost: 127.0.0.1\r\nx-filler: " + b"a" * 64
    stop = threading.Event()

    def drip():
        # The slow clients: one more byte of their head each second until told to stop.
        position = 0
        while not stop.is_set() and position < len(slow_head):
            for s, is_slow in crowd_sockets:
                if is_slow:
                    try:
                        s.send(slow_head[position:position + 1])
                    except OSError:
                        pass
            position += 1
            stop.wait(1.0)

    dripper = threading.Thread(target=drip)
    dripper.start()
    beside, beside_failures = served_latencies(port, rounds)
    # How the crowd ends: the service closes connections that send no complete head in time.
    started = time.perf_counter()
    answered_408 = closed = 0
    for s, _ in crowd_sockets:
        s.settimeout(max(0.1, 15 - (time.perf_counter() - started)))
        try:
            data = s.recv(4096)
            closed += 1
            answered_408 += data.startswith(b"HTTP/1.1 408")
        except OSError:
            pass
        s.close()
    closed_within = time.perf_counter() - started
    stop.set()
    dripper.join()
    print(json.dumps({
        "crowd_opened": opened, "crowd_refused": refused,
        "alone_p50_ms": statistics.median(alone), "alone_p99_ms": percentile(alone, 99),
        "beside_p50_ms": statistics.median(beside), "beside_p99_ms": percentile(beside, 99),
        "failures": alone_failures + beside_failures,
        "crowd_closed_by_service": closed, "crowd_answered_408": answered_408,
        "crowd_closed_within_s": round(closed_within, 1),
    }))


def sign_pdf(port, pdf_path, n):
    body = sign_pdf_body(pdf_path)
    start = time.perf_counter()
    status, _ = read_answer(post_sign_pdf(port, body))
    alone = time.perf_counter() - start
    results = [None] * n

    def one(i):
        t = time.perf_counter()
        results[i] = (read_answer(post_sign_pdf(port, body))[0], time.perf_counter() - t)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    print(json.dumps({
        "alone_status": status, "alone_ms": alone * 1000, "concurrent": n,
        "ok": sum(1 for s, _ in results if s == 200), "wall_ms": wall * 1000,
        "max_ms": max(e for _, e in results) * 1000,
        "wall_per_request_vs_alone": wall / n / alone,
    }))


def leave(port, pdf_path):
    sock = post_sign_pdf(port, sign_pdf_body(pdf_path))
    sock.close()
    # The service goes on: the next requests are answered.
    after = [get(port, "/certificates")[0] for _ in range(3)]
    status, _ = read_answer(post_sign_pdf(port, sign_pdf_body(pdf_path)))
    print(json.dumps({"next_certificates": after, "next_sign_pdf": status}))


def in_flight(port, pdf_path):
    sock = post_sign_pdf(port, sign_pdf_body(pdf_path))
    print("sent", flush=True)
    status, _ = read_answer(sock)
    print(status, flush=True)


if __name__ == "__main__":
    SERIAL = __import__("os").environ.get("SIGN_SERIAL", "")
    scenario, port = sys.argv[1], int(sys.argv[2])
    if scenario == "crowd":
        crowd(port, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif scenario == "sign_pdf":
        sign_pdf(port, sys.argv[3], int(sys.argv[4]))
    elif scenario == "leave":
        leave(port, sys.argv[3])
    elif scenario == "in_flight":
        in_flight(port, sys.argv[3])
    else:
        sys.exit(__doc__)
