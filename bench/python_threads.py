#!/usr/bin/env python3
"""Wall time of the Python package compressing N inputs one after the other
in one Python thread, then in N Python threads at once (each call with one
engine thread, so that only the released GIL lets them overlap), with an
identity check of every output.

    python bench/python_threads.py [--threads N] [--iterations I] [--repeat R] [FILE...]

Run it with the Python of an environment where the package is installed
(see the README's Python section). The default inputs are N slices of
300,000 bytes of the C headers under /usr/include, in sorted order; the
shortest of R runs (default 3) is kept, since other work on a shared
machine slows some runs. Exit status 1 when any output differs.
"""

import argparse
import os
import sys
import threading
import time

import kolvex


def headers(total):
    out = bytearray()
    for folder, dirs, files in os.walk("/usr/include"):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(".h"):
                with open(os.path.join(folder, name), "rb") as f:
                    out += f.read()
                if len(out) >= total:
                    return bytes(out[:total])
    return bytes(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--iterations", type=int, default=15)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if args.files:
        inputs = [open(f, "rb").read() for f in args.files]
    else:
        size = 300_000
        whole = headers(size * args.threads)
        inputs = [whole[i * size:(i + 1) * size] for i in range(args.threads)]

    def one(data):
        return kolvex.compress(data, iterations=args.iterations, threads=1)

    def serial():
        return [one(data) for data in inputs]

    def side_by_side():
        results = [None] * len(inputs)

        def work(i):
            results[i] = one(inputs[i])

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    def timed(run):
        best, out = None, None
        for _ in range(args.repeat):
            start = time.perf_counter()
            out = run()
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
        return best, out

    print(f"load before: {os.getloadavg()[0]:.2f}")
    t1, expected = timed(serial)
    tn, got = timed(side_by_side)
    print(f"load after: {os.getloadavg()[0]:.2f}")
    total = sum(len(d) for d in inputs)
    print(f"{len(inputs)} inputs, {total} bytes, --i{args.iterations}, one engine thread per call")
    print(f"one Python thread:   {t1:8.2f} s")
    print(f"{len(inputs)} Python threads:   {tn:8.2f} s   speed-up {t1 / tn:.2f}")
    if got != expected:
        print("outputs differ", file=sys.stderr)
        return 1
    print("outputs identical")
    return 0


if __name__ == "__main__":
    sys.exit(main())
