#!/usr/bin/env python3
"""The compile budget, read off a build folder's .ninja_log.

CI may run on a new 2-core machine and must finish `make test` in 30 minutes (1,800 s) with
every part of the program built; nearly every part is built now, so the tree is allowed to
grow by a tenth more (GROWTH). Of those 30 minutes on 2 cores:

  - the tests and, beside them, the include checks (scripts/run-tests): TESTS_AND_CHECKS_S
    seconds (scripts/measure-build on 2026-12-17 at 7b6a6b0, a quiet machine: 518 s for
    the tests, the header check done within the CPU time the waiting tests left);
  - configuring, the links and the generators: OTHER_S seconds beside the compile steps;
  - the compile steps get the rest: (1,800 - 520 - 50) s x 2 cores = 2,460 core-seconds.

The budget is kept per source file, so that it scales with the tree:

  - compile time per source file (every .cpp compiled, alone or inside a unity batch) under
    PER_FILE_LIMIT_S seconds: 2,460 core-seconds over 1,061 files and a tenth more;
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

TARGET_S = 1800.0
TESTS_AND_CHECKS_S = 520.0
OTHER_S = 50.0
CORES = 2
FILES_TODAY = 1061
GROWTH = 1.1
STEP_LIMIT_S = 120.0
PER_FILE_LIMIT_S = round((TARGET_S - TESTS_AND_CHECKS_S - OTHER_S) * CORES / (FILES_TODAY * GROWTH), 1)  # 2.1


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
    """How many .cpp files a compile step builds: the #includes of a unity batch, none for a
    precompiled header, else one."""
    if output.endswith('.gch'):
        return 0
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
    # A precompiled header (.gch) is a compile step too; it builds no source file of its own.
    compiles = {k: v for k, v in steps.items() if k.endswith(('.o', '.gch'))}
    links = {k: v for k, v in steps.items() if k not in compiles}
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
