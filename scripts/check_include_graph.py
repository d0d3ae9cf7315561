#!/usr/bin/env python3
"""The dependency graph of the libraries, checked against what their files include.

Each folder with a CMakeLists.txt under src/ is one library (rezaza_<path>); its declared
dependencies are the rezaza_* targets named in its rezaza_library(DEPS ...) call, and a
folder listed in SUBDIRS belongs to its parent library. Fails when the declared graph has a
cycle, and when a file of src/ includes a header of a library that is neither its own nor
one of its library's transitive dependencies. Tests (tests/<path>) may include the
libraries their rezaza_test(DEPS ...) names, transitively, and the test helpers.

With --layers TEXT (lines "name: folder folder ...", a line without a colon continuing the
layer above; scripts/check-includes holds the text), also fails when a library of src/ is
missing from the layer order or declares a dependency on a folder placed after it.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
CALL = re.compile(r'\b(rezaza_library|rezaza_test)\s*\((.*?)\)', re.S)


def target_name(kind_root, folder):
    return 'rezaza_' + os.path.relpath(folder, os.path.join(ROOT, kind_root)).replace(os.sep, '_')


def read_lists(kind_root):
    """{target: (folder, [deps], [subdirs])} for every CMakeLists.txt below kind_root."""
    found = {}
    for folder, _, files in os.walk(os.path.join(ROOT, kind_root)):
        if 'CMakeLists.txt' not in files or '/fixtures' in folder:
            continue
        text = open(os.path.join(folder, 'CMakeLists.txt')).read()
        text = re.sub(r'#[^\n]*', '', text)
        deps, subdirs = [], []
        for _, args in CALL.findall(text):
            section = None
            for word in args.split():
                if word in ('DEPS', 'SUBDIRS', 'NO_UNITY_SOURCES', 'EXCLUDE'):
                    section = word
                elif section == 'DEPS' and word.startswith('rezaza_'):
                    deps.append(word)
                elif section == 'SUBDIRS':
                    subdirs.append(word)
        # A helper library declared by hand (tests/testing) names its dependencies here.
        name = target_name(kind_root, folder)
        for target, args in re.findall(r'target_link_libraries\s*\(\s*(\S+)([^)]*)\)', text, re.S):
            if target == name:
                deps += [w for w in args.split() if w.startswith('rezaza_')]
        found[name] = (folder, deps, subdirs)
    return found


def closure(graph, start):
    seen, stack = set(), [start]
    while stack:
        for dep in graph.get(stack.pop(), []):
            if dep not in seen:
                seen.add(dep)
                stack.append(dep)
    return seen


def find_cycle(graph):
    state, path = {}, []

    def visit(node):
        state[node] = 'open'
        path.append(node)
        for dep in graph.get(node, []):
            if state.get(dep) == 'open':
                return path[path.index(dep):] + [dep]
            if dep not in state:
                cycle = visit(dep)
                if cycle:
                    return cycle
        state[node] = 'done'
        path.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def parse_layers(text):
    """[(layer name, [library target, ...]), ...] in the written order."""
    layers = []
    for line in text.splitlines():
        if not line.strip():
            continue
        if ':' in line:
            name, _, rest = line.partition(':')
            layers.append((name.strip(), []))
        elif layers:
            rest = line
        else:
            raise SystemExit(f'check-includes: layer text starts without a layer name: {line!r}')
        layers[-1][1].extend('rezaza_' + folder.replace('/', '_') for folder in rest.split())
    return layers


def check_layers(graph, layers):
    """Failures of the declared graph against the layer order."""
    failures = []
    position = {}
    for layer_index, (layer, targets) in enumerate(layers):
        for index, target in enumerate(targets):
            if target in position:
                failures.append(f'{target} is listed twice in the layer order')
            position[target] = (layer_index, index, layer)
    for name in sorted(graph):
        if name not in position:
            failures.append(f'{name} has no place in the layer order of scripts/check-includes')
            continue
        for dep in graph[name]:
            if dep in position and position[dep][:2] > position[name][:2]:
                failures.append(f'{name} (layer {position[name][2]}) depends on {dep} (layer '
                                f'{position[dep][2]}), which comes after it in the layer order')
    for target in sorted(set(position) - set(graph)):
        failures.append(f'{target} in the layer order is no library of src/')
    return failures


def main():
    layers = None
    args = sys.argv[1:]
    if args[:1] == ['--layers'] and len(args) == 2:
        layers = parse_layers(args[1])
    elif args:
        raise SystemExit('usage: check_include_graph.py [--layers TEXT]')
    libs = read_lists('src')
    helpers = read_lists('tests')
    graph = {name: deps for name, (_, deps, _) in libs.items()}
    # Which library owns a folder of src/: its own, or the parent that lists it in SUBDIRS.
    owner = {}
    for name, (folder, _, subdirs) in libs.items():
        rel = os.path.relpath(folder, os.path.join(ROOT, 'src'))
        owner[rel] = name
        for sub in subdirs:
            owner[os.path.join(rel, sub)] = name

    def owner_of(path):  # path relative to src/, of a file or folder
        folder = os.path.dirname(path)
        while folder:
            if folder in owner:
                return owner[folder]
            folder = os.path.dirname(folder)
        return None

    failures = []
    cycle = find_cycle(graph)
    if cycle:
        failures.append('dependency cycle: ' + ' -> '.join(cycle))
    if layers is not None:
        failures += check_layers(graph, layers)
    for name, deps in graph.items():
        for dep in deps:
            if dep not in libs:
                failures.append(f'{name} depends on {dep}, which is no library of src/')

    def check(path, allowed, extra_prefixes=()):
        text = open(os.path.join(ROOT, path)).read()
        for included in INCLUDE.findall(text):
            if included.startswith(extra_prefixes):
                continue
            lib = owner_of(included)
            if lib is None:
                continue  # a generated or outside header
            if lib not in allowed:
                failures.append(f'{path}: includes "{included}" of {lib}, '
                                f'which is not among its dependencies')

    for name, (folder, _, _) in libs.items():
        allowed = {name} | closure(graph, name)
        for sub_folder, _, files in os.walk(folder):
            rel_folder = os.path.relpath(sub_folder, os.path.join(ROOT, 'src'))
            if owner.get(rel_folder, name) != name:
                continue
            for f in files:
                if f.endswith(('.h', '.cpp')):
                    check(os.path.relpath(os.path.join(sub_folder, f), ROOT), allowed)

    for name, (folder, deps, _) in helpers.items():
        allowed = set()
        for dep in deps:
            allowed |= {dep} | closure(graph, dep)
            if dep in helpers:  # the test helper library and what it links
                for helper_dep in helpers[dep][1]:
                    allowed |= {helper_dep} | closure(graph, helper_dep)
        for f in os.listdir(folder):
            if f.endswith(('.h', '.cpp')):
                check(os.path.relpath(os.path.join(folder, f), ROOT), allowed, ('testing/',))

    for line in failures:
        print('check-includes: ' + line)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
