#!/usr/bin/env python3
"""Which headers of src/ scripts/check-headers must compile again.

A header's key is a hash of the compile flags, the compiler's version, the installed
packages' versions, the header's own text and the texts of every project header it includes,
directly or through others. A header whose key has a stamp in the stamp folder compiled on
its own with exactly those inputs before, so it is not compiled again.

  header_check_keys.py STAMP_DIR FLAGS...    prints "header<TAB>key" for each header to check

Stamps of keys that no header has any more are removed, so the folder holds at most one
stamp per header. A clean build folder (as in CI) has no stamps: every header is checked.
"""
import hashlib
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(rb'^\s*#\s*include\s*"([^"]+)"', re.M)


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
    keys = set()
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
        key = h.hexdigest()
        keys.add(key)
        if not os.path.exists(os.path.join(stamp_dir, key)):
            print(f'{header}\t{key}')
    for stale in set(os.listdir(stamp_dir)) - keys:
        os.remove(os.path.join(stamp_dir, stale))


if __name__ == '__main__':
    main()
