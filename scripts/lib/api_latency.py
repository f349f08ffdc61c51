#!/usr/bin/env python3
"""Latency of small non-streamed chat completions, one at a time, on one
kept-alive connection per target, the targets taking turns request by
request so that both see the same machine.

    api_latency.py REQUESTS NAME=PORT[:KEYFILE] ...

Prints one line per target: the median and p99 in microseconds, and the
median and p99 added over the first target."""
import http.client
import json
import sys
import time

BODY = json.dumps({"model": "m", "max_tokens": 1, "temperature": 0,
                   "messages": [{"role": "user", "content": "Hi"}]})


def target(spec):
    name, rest = spec.split("=", 1)
    port, _, keyfile = rest.partition(":")
    headers = {"content-type": "application/json"}
    if keyfile:
        with open(keyfile) as f:
            headers["authorization"] = "Bearer " + f.read().strip()
    return name, int(port), headers


def quantile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def main():
    requests = int(sys.argv[1])
    targets = [target(s) for s in sys.argv[2:]]
    conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=60)
             for _, port, _ in targets]
    times = [[] for _ in targets]
    for i in range(requests + 20):  # the first 20 are a warm-up
        for t, (name, _, headers) in enumerate(targets):
            start = time.perf_counter_ns()
            conns[t].request("POST", "/v1/chat/completions", BODY, headers)
            answer = conns[t].getresponse()
            answer.read()
            took = time.perf_counter_ns() - start
            if answer.status != 200:
                sys.exit(f"{name}: status {answer.status}")
            if i >= 20:
                times[t].append(took / 1000)
    base_median = quantile(times[0], 0.5)
    base_p99 = quantile(times[0], 0.99)
    print(f"{'target':<22} {'median µs':>10} {'p99 µs':>10} {'added median':>13} {'added p99':>10}")
    for (name, _, _), ts in zip(targets, times):
        m, p = quantile(ts, 0.5), quantile(ts, 0.99)
        print(f"{name:<22} {m:>10.0f} {p:>10.0f} {m - base_median:>13.0f} {p - base_p99:>10.0f}")


main()
