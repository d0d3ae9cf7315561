#!/usr/bin/env python3
"""The compile budget, read off a build folder's .ninja_log.

CI may run on a new 2-core machine and must finish `make test` in 30 minutes with every part
of the program built (about 1.7 times today's tree). The tests take about 3 minutes of that, so
the build gets about 26 minutes of 2 cores: 3,100 core-seconds, or 1,800 core-seconds for
today's tree. The budget is kept per source file, so that it scales with the tree:

  - compile time per source file (every .cpp compiled, alone or inside a unity batch) under
    PER_FILE_LIMIT_S seconds: 1.7 times today's files at that cost stay within 3,100 s;
  - no compile step over STEP_LIMIT_S seconds (one slow unity batch serialises the end of a
    2-core build).

Prints the total, the ten slowest steps and each verdict; exits 1 when a limit is broken.
A step's time is its wall time from the .ninja_log, or, with --cpu-log (the file that
scripts/cpu-time-launcher writes), its CPU time (user + system): on cores that other builds
share, wall times grow with their load, CPU times much less. The limits are set for one
compile step on a quiet core, where the two agree.
"""
import argparse
import os
import sys

STEP_LIMIT_S = 120.0
PER_FILE_LIMIT_S = 3.0


def read_log(path):
    """{output: seconds} of the last run of every step."""
    steps = {}
    with open(path) as f:
        for line in f:
            if line.startswith('#'):
                continue
            parts = line.rstrip('\n').split('\t')
            if len(parts) < 4:
                continue
            start, end, output = int(parts[0]), int(parts[1]), parts[3]
            steps[output] = (end - start) / 1000.0
    return steps


def read_cpu_log(path):
    """{output: seconds of CPU} of the last run of every step recorded by cpu-time-launcher."""
    steps = {}
    if not os.path.exists(path):
        return steps
    with open(path) as f:
        for line in f:
            parts = line.rstrip('\n').split('\t')
            if len(parts) != 4:
                continue  # GNU time's "Command exited with non-zero status" lines
            try:
                steps[parts[3]] = float(parts[0]) + float(parts[1])
            except ValueError:
                continue
    return steps


def sources_of(build_dir, output):
    """How many .cpp files a compile step builds: the #includes of a unity batch, else one."""
    if '/Unity/unity_' not in output:
        return 1
    batch = os.path.join(build_dir, output[:-len('.o')])
    try:
        with open(batch) as f:
            return max(1, sum(1 for line in f if line.startswith('#include')))
    except OSError:
        return 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('log')
    parser.add_argument('--cores', type=int, default=2)
    parser.add_argument('--cpu-log', help='CPU time per compile step (scripts/cpu-time-launcher)')
    args = parser.parse_args()
    steps = read_log(args.log)
    kind = 'wall time'
    if args.cpu_log:
        cpu = read_cpu_log(args.cpu_log)
        steps = {k: cpu.get(k, v) for k, v in steps.items()}
        kind = f'CPU time ({sum(1 for k in steps if k in cpu)} steps recorded)'
    compiles = {k: v for k, v in steps.items() if k.endswith('.o')}
    links = {k: v for k, v in steps.items() if not k.endswith('.o')}
    build_dir = os.path.dirname(os.path.abspath(args.log))
    files = sum(sources_of(build_dir, k) for k in compiles)
    total = sum(compiles.values())
    per_file = total / max(1, files)
    print(f'build_budget: {len(compiles)} compile steps of {files} source files, {total:.0f} core-s '
          f'(about {total / args.cores / 60:.1f} min on {args.cores} cores), '
          f'{per_file:.2f} s per file; other steps (links, generators) {sum(links.values()):.0f} s; '
          f'step times are {kind}')
    print('build_budget: the ten slowest compile steps:')
    for output, secs in sorted(compiles.items(), key=lambda kv: -kv[1])[:10]:
        print(f'  {secs:6.1f} s  {os.path.relpath(output)}')
    ok = True
    slow = [k for k, v in compiles.items() if v > STEP_LIMIT_S]
    if slow:
        ok = False
        print(f'build_budget: {len(slow)} steps over {STEP_LIMIT_S:.0f} s')
    if per_file > PER_FILE_LIMIT_S:
        ok = False
        print(f'build_budget: {per_file:.2f} s per source file is over {PER_FILE_LIMIT_S:.1f} s')
    print('build_budget: ' + ('within budget' if ok else 'OVER BUDGET'))
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
