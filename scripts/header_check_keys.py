#!/usr/bin/env python3
"""Which headers of src/ scripts/check-headers must compile again, and the precompiled
prefixes that make their compiles cheaper.

A header's key is a hash of the compile flags, the compiler's version, the installed
packages' versions, the header's own text and the texts of every project header it includes,
directly or through others. A header whose key has a stamp in the stamp folder compiled on
its own with exactly those inputs before, so it is not compiled again.

Most of a header's own compile is the standard library and the base kit it reads through
the few headers that nearly every header includes (base/result.h, base/context.h, ...).
So a header P that at least kMinPrefixUsers of the headers to check include, directly or
through others, is compiled once as a precompiled header, and each of those headers is
compiled after it (`-include`): the same text that the header reads alone, with P read
first. That is the header compiled alone wherever no code of it stands before the line that
includes P, and a header that leans on P without including it is caught by its own compile,
which has no such prefix. So a header gets a prefix only where every project header it
reads has all its includes above its first line of code. A precompiled header that cannot be
used is read as text, so a prefix only ever changes the speed. Each header to check takes the
prefix with the largest inputs among those it includes.

  header_check_keys.py STAMP_DIR FLAGS...    prints the plan, one line each:
    "prefix<TAB>P<TAB>key of P<TAB>1 if P itself is to be checked, else 0"
    "check<TAB>header<TAB>key<TAB>key of its prefix, or -"
  A prefix's precompiled build is also its own check: a prefix to be checked has no check line.

Stamps of keys that no header has any more are removed, so the folder holds at most one
stamp per header. A clean build folder (as in CI) has no stamps: every header is checked.
"""
import collections
import hashlib
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(rb'^\s*#\s*include\s*"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(rb'^\s*#\s*include\s*<([^>]+)>', re.M)
COMMENT = re.compile(rb'//[^\n]*|/\*.*?\*/', re.S)
# A precompiled build costs about three compiles of its header alone and replaces that
# header's own check; below this many users it saves nothing.
kMinPrefixUsers = 4


def main():
    stamp_dir, flags = sys.argv[1], sys.argv[2:]
    os.chdir(ROOT)
    search = ['src'] + [flags[i + 1] for i, f in enumerate(flags) if f == '-I' and i + 1 < len(flags)]
    cxx = os.environ.get('CXX', 'g++')
    outside = hashlib.sha256()
    outside.update(' '.join([cxx] + flags).encode())
    outside.update(subprocess.run([cxx, '--version'], capture_output=True).stdout)
    # System headers come from packages: any upgrade checks everything again.
    outside.update(subprocess.run(['dpkg-query', '-W', '-f', '${Package} ${Version}\n'],
                                  capture_output=True).stdout)

    texts = {}

    def read(path):
        if path not in texts:
            try:
                with open(path, 'rb') as f:
                    texts[path] = f.read()
            except OSError:
                texts[path] = None
        return texts[path]

    def resolve(name, including):
        for base in [os.path.dirname(including)] + search:
            candidate = os.path.normpath(os.path.join(base, name.decode()))
            if os.path.isfile(candidate):
                return candidate
        return None

    headers = sorted(os.path.join(d, f) for d, _, fs in os.walk('src') for f in fs if f.endswith('.h'))
    os.makedirs(stamp_dir, exist_ok=True)
    closure, keys = {}, {}
    for header in headers:
        h = outside.copy()
        seen, todo = set(), [header]
        while todo:
            path = todo.pop()
            if path in seen:
                continue
            seen.add(path)
            text = read(path)
            if text is None:
                continue
            for name in INCLUDE.findall(text):
                found = resolve(name, path)
                if found is not None:
                    todo.append(found)
        for path in sorted(seen):
            h.update(path.encode() + b'\0' + (read(path) or b'') + b'\0')
        closure[header] = seen
        keys[header] = h.hexdigest()

    # A header's inputs, in headers read: those of the project and the distinct outside ones.
    sizes = {}

    def size(header):
        if header not in sizes:
            outside_headers = set()
            for path in closure[header]:
                outside_headers.update(SYSTEM_INCLUDE.findall(read(path) or b''))
            sizes[header] = len(closure[header]) + len(outside_headers)
        return sizes[header]

    # Whether no line of code stands above an include (comments and other preprocessor lines
    # may).
    def includes_first(path):
        code = False
        for line in COMMENT.sub(b'', read(path) or b'').splitlines():
            line = line.strip()
            if not line:
                continue
            if line.startswith(b'#'):
                if code and re.match(rb'#\s*include\b', line):
                    return False
            else:
                code = True
        return True

    tidy = {h: includes_first(h) for h in headers}
    todo = [h for h in headers if not os.path.exists(os.path.join(stamp_dir, keys[h]))]
    # Prefixes with too few users drop out, which moves their users to their next choice.
    prefixed = [h for h in todo if all(tidy.get(p, True) for p in closure[h])]
    allowed = {p for h in prefixed for p in closure[h] if p != h and p in keys}
    while True:
        choice = {}
        for h in prefixed:
            candidates = [p for p in closure[h] if p != h and p in allowed]
            if candidates:
                choice[h] = max(candidates, key=lambda p: (size(p), p))
        users = collections.Counter(choice.values())
        kept = {p for p in allowed if users[p] >= kMinPrefixUsers}
        if kept == allowed:
            break
        allowed = kept
    pending = set(todo)
    for p in sorted(set(choice.values())):
        print(f'prefix\t{p}\t{keys[p]}\t{1 if p in pending else 0}')
    for h in todo:
        if h in users:
            continue  # checked by its precompiled build
        print(f'check\t{h}\t{keys[h]}\t{keys[choice[h]] if h in choice else "-"}')
    for stale in set(os.listdir(stamp_dir)) - set(keys.values()):
        path = os.path.join(stamp_dir, stale)
        if os.path.isfile(path):
            os.remove(path)


if __name__ == '__main__':
    main()
