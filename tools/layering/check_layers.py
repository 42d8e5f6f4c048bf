#!/usr/bin/env python3
"""Checks that the firmware's components include only their own layer's and
lower layers' headers, save the upward edges allowed_edges.txt names.

The include graph is read from the sources: every #include of a file under
components/ (tests and fuzz drivers left out: they link the whole firmware)
is resolved as the compiler resolves it here, first beside the including
file, then in the include/ folders of every component (all of them are on
every component's include path). An edge whose header belongs to a higher
layer than the including file's component is upward.

Exit status 0 when every upward edge is allowed and every allowed edge still
exists; 1 otherwise, naming each new edge (with the hook to use instead) and
each stale entry of the table.

  tools/layering/check_layers.py [--root <checkout>] [--list]
      [--layers <file>] [--allowed <file>]
  --list prints every upward edge found, in the table's format.
  --layers, --allowed: other tables than the two beside this script.
"""
import argparse
import fnmatch
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
SOURCE_SUFFIXES = ('.c', '.cc', '.cpp', '.h', '.hpp', '.inc')
LEFT_OUT_FOLDERS = {'test', 'fuzz'}


def read_layers(path):
    """[(layer name, [patterns])], lowest first."""
    layers = []
    with open(path) as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            name, _, patterns = line.partition(':')
            layers.append((name.strip(), patterns.split()))
    return layers


def read_allowed(path):
    """{(from file, header): reason}; a line without its reason is an error."""
    allowed, errors = {}, []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith('#'):
                continue
            edge, _, reason = text.partition('#')
            parts = edge.split('->')
            if len(parts) != 2 or not reason.strip():
                errors.append('%s:%d: expected "<file> -> <header>  # <reason>"' % (path, number))
                continue
            allowed[(parts[0].strip(), parts[1].strip())] = reason.strip()
    return allowed, errors


def find_components(components):
    """Component folders (relative to components/): the folders whose
    CMakeLists.txt declares a component."""
    found = []
    for folder, _, files in os.walk(components):
        if 'CMakeLists.txt' in files:
            with open(os.path.join(folder, 'CMakeLists.txt')) as f:
                if 'fw_component(' in f.read():
                    found.append(os.path.relpath(folder, components))
    return sorted(found, key=len, reverse=True)  # nested folders first


def owner_of(path, components):
    for c in components:
        if path == c or path.startswith(c + '/'):
            return c
    return None


def layer_of(component, layers):
    """Index of the layer whose longest matching pattern names the component."""
    best, best_len = None, -1
    for index, (_, patterns) in enumerate(layers):
        for p in patterns:
            if fnmatch.fnmatchcase(component, p) and len(p) > best_len:
                best, best_len = index, len(p)
    return best


def header_index(components_dir, components):
    """{name as included: owning component} over every include/ folder."""
    index = {}
    for folder, _, files in os.walk(components_dir):
        rel = os.path.relpath(folder, components_dir)
        parts = rel.split('/')
        if 'include' not in parts:
            continue
        base = '/'.join(parts[:parts.index('include') + 1])
        for name in files:
            path = os.path.join(rel, name)
            index.setdefault(os.path.relpath(path, base), owner_of(path, components))
    return index


def upward_edges(root, layers):
    components_dir = os.path.join(root, 'components')
    components = find_components(components_dir)
    problems = ['components/%s: in no layer of layers.txt' % c for c in components if layer_of(c, layers) is None]
    headers = header_index(components_dir, components)
    edges = {}
    for folder, dirs, files in os.walk(components_dir):
        dirs[:] = sorted(d for d in dirs if d not in LEFT_OUT_FOLDERS)
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, components_dir)
            me = owner_of(rel, components)
            my_layer = layer_of(me, layers) if me else None
            if my_layer is None:
                continue
            with open(path, errors='replace') as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    included = m.group(1)
                    beside = os.path.normpath(os.path.join(folder, included))
                    if os.path.isfile(beside):
                        target = owner_of(os.path.relpath(beside, components_dir), components)
                    else:
                        target = headers.get(included)
                    if target is None or target == me:
                        continue
                    target_layer = layer_of(target, layers)
                    if target_layer is not None and target_layer > my_layer:
                        edges[('components/' + rel, included)] = (me, target, my_layer, target_layer)
    return edges, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--root', default=os.path.normpath(os.path.join(HERE, '..', '..')))
    parser.add_argument('--list', action='store_true')
    parser.add_argument('--layers', default=os.path.join(HERE, 'layers.txt'))
    parser.add_argument('--allowed', default=os.path.join(HERE, 'allowed_edges.txt'))
    args = parser.parse_args()

    layers = read_layers(args.layers)
    allowed, problems = read_allowed(args.allowed)
    edges, more = upward_edges(args.root, layers)
    problems += more
    names = [name for name, _ in layers]
    if args.list:
        for (source, header), (me, target, lo, hi) in sorted(edges.items()):
            print('%s -> %s  # %s (%s) -> %s (%s)' % (source, header, me, names[lo], target, names[hi]))
        return 0
    for (source, header), (me, target, lo, hi) in sorted(edges.items()):
        if (source, header) not in allowed:
            problems.append('%s includes "%s" of %s: layer %s reaches up to layer %s; give %s a hook that %s '
                            'fills at start-up, or name the edge and its reason in tools/layering/allowed_edges.txt'
                            % (source, header, target, names[lo], names[hi], me, target))
    for edge in sorted(set(allowed) - set(edges)):
        problems.append('allowed_edges.txt: %s -> %s is no longer an upward include: remove the line' % edge)
    for p in problems:
        print(p)
    print('layers: %d upward includes, %d allowed, %d problems' % (len(edges), len(allowed), len(problems)))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
