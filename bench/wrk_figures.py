#!/usr/bin/env python3
"""Reads the text of one `wrk --latency` run and prints "p50_us p99_us requests_per_second".

    wrk -t1 -c1 -d10s --latency URL > run.txt && python3 bench/wrk_figures.py run.txt
"""
import re
import sys


def microseconds(value):
    number, unit = re.match(r"([\d.]+)(us|ms|s)", value).groups()
    return float(number) * {"us": 1, "ms": 1e3, "s": 1e6}[unit]


text = open(sys.argv[1]).read()
p50 = microseconds(re.search(r"^\s*50%\s+(\S+)", text, re.M).group(1))
p99 = microseconds(re.search(r"^\s*99%\s+(\S+)", text, re.M).group(1))
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if errors:
    print(f"warning: {errors.group(1)} non-2xx responses", file=sys.stderr)
print(f"{p50:.0f} {p99:.0f} {rps:.0f}")
