#!/usr/bin/env python3
"""Checks that the firmware's components reach only their own layer and lower
layers, save the upward edges allowed_edges.txt names.

The graph is read from the sources (tests and fuzz drivers left out: they
link the whole firmware). Every #include of a file under components/ is
resolved as the compiler resolves it here, first beside the including file,
then in the include/ folders of every component (all of them are on every
component's include path). A weak reference names a symbol without its
header (a declaration or default marked __attribute__((weak)), directly or
through a macro that stands for it, or #pragma weak): the link binds it to
the component that declares the symbol (a declaration or definition that is
not weak), so it is an edge to that component just as an include is. An
edge to a component of a higher layer than the source file's is upward; a
weak one is named "<file> -> weak <symbol>" in the table.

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
WEAK_ATTRIBUTE = r'__attribute__\s*\(\(\s*weak\b[^;{}]*?\)\)'
WEAK_MACRO = re.compile(r'^\s*#\s*define\s+(\w+)\s+' + WEAK_ATTRIBUTE + r'\s*$', re.M)
PRAGMA_WEAK = re.compile(r'^\s*#\s*pragma\s+weak\s+(\w+)', re.M)
ANY_ATTRIBUTE = re.compile(r'__attribute__\s*\(\(.*?\)\)|__asm__\s*\([^)]*\)|\bextern\s*"C"')
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')
IDENT = re.compile(r'[A-Za-z_]\w*')
# Words before a name that make a statement something else than a declaration.
NOT_A_TYPE = {'return', 'if', 'else', 'while', 'for', 'switch', 'case', 'do', 'goto', 'sizeof', 'delete', 'new',
              'throw', 'typedef', 'using', 'namespace', 'define'}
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


def source_files(components_dir):
    """(path, path relative to components/) of every source, tests left out."""
    for folder, dirs, files in os.walk(components_dir):
        dirs[:] = sorted(d for d in dirs if d not in LEFT_OUT_FOLDERS)
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                yield path, os.path.relpath(path, components_dir)


def statements(text):
    """The text's C statements and declaration heads, comments and
    preprocessor lines left out: the pieces between ';', '{' and '}'."""
    text = COMMENT.sub(' ', text)
    text = '\n'.join(line for line in text.split('\n') if not line.lstrip().startswith('#'))
    for piece in re.split(r'[;{}]', text):
        piece = ' '.join(piece.split())
        if piece:
            yield piece


def statements_with_ends(text):
    """statements(), each with the character that ends it ('' at the end)."""
    text = COMMENT.sub(' ', text)
    text = '\n'.join(line for line in text.split('\n') if not line.lstrip().startswith('#'))
    for m in re.finditer(r'([^;{}]*)([;{}]|$)', text):
        piece = ' '.join(m.group(1).split())
        if piece:
            yield piece, m.group(2)


def declared_name(statement):
    """The name a declaration or definition statement declares, or None when
    the statement is no declaration (a call, an assignment, a keyword's)."""
    text = STRING.sub('""', ANY_ATTRIBUTE.sub(' ', statement))
    head = text.split('(', 1)[0] if '(' in text else text
    for stop in ('=', '['):
        head = head.split(stop, 1)[0]
    if any(c in head for c in '.>,:"') and '::' not in head:
        return None
    words = IDENT.findall(head)
    if len(words) < 2 or words[0] in NOT_A_TYPE or words[-1] in NOT_A_TYPE:
        return None
    return words[-1]


def weak_markers(files):
    """The weak attribute and every macro that stands for it."""
    macros = set()
    for path, _ in files:
        with open(path, errors='replace') as f:
            macros.update(WEAK_MACRO.findall(f.read()))
    names = [WEAK_ATTRIBUTE] + [r'\b%s\b' % re.escape(m) for m in sorted(macros)]
    return re.compile('|'.join(names))


def symbol_owners(files, components, weak):
    """{symbol: {component}}: the components that define the symbol (not
    weakly); without one, those whose public headers declare it; without
    one either, those that declare it anywhere."""
    ranked = {}
    for path, rel in files:
        me = owner_of(rel, components)
        public = '/include/' in '/' + rel
        with open(path, errors='replace') as f:
            text = f.read()
        for statement, end in statements_with_ends(text):
            if weak.search(statement):
                continue
            name = declared_name(statement)
            if not name:
                continue
            function = '(' in statement
            defined = (end == '{' and function) or (end == ';' and not function and
                                                     not re.match(r'(extern|typedef|struct|class|enum|union)\b',
                                                                  statement))
            rank = 0 if defined else 1 if public else 2
            best = ranked.setdefault(name, [3, set()])
            if rank < best[0]:
                best[0], best[1] = rank, {me}
            elif rank == best[0]:
                best[1].add(me)
    return {name: owners for name, (_, owners) in ranked.items()}


def weak_references(text, weak):
    """The symbols a file's text names weakly."""
    names = set(PRAGMA_WEAK.findall(COMMENT.sub(' ', text)))
    for statement in statements(text):
        if weak.search(statement):
            name = declared_name(weak.sub(' ', statement))
            if name:
                names.add(name)
    return names


def upward_edges(root, layers):
    components_dir = os.path.join(root, 'components')
    components = find_components(components_dir)
    problems = ['components/%s: in no layer of layers.txt' % c for c in components if layer_of(c, layers) is None]
    edges = {}
    for source, reached, me, target in component_edges(components_dir, components):
        my_layer, target_layer = layer_of(me, layers), layer_of(target, layers)
        if my_layer is not None and target_layer is not None and target_layer > my_layer:
            edges[(source, reached)] = (me, target, my_layer, target_layer)
    return edges, problems


def component_edges(components_dir, components):
    """Every edge from a source file to another component: (source file from
    the checkout, the header included or "weak <symbol>", its component, the
    other component). The component map draws the same edges."""
    files = list(source_files(components_dir))
    headers = header_index(components_dir, components)
    weak = weak_markers(files)
    owners = symbol_owners(files, components, weak)
    for path, rel in files:
        me = owner_of(rel, components)
        if me is None:
            continue
        folder = os.path.dirname(path)
        with open(path, errors='replace') as f:
            text = f.read()
        for line in text.split('\n'):
            m = INCLUDE.match(line)
            if not m:
                continue
            included = m.group(1)
            beside = os.path.normpath(os.path.join(folder, included))
            if os.path.isfile(beside):
                target = owner_of(os.path.relpath(beside, components_dir), components)
            else:
                target = headers.get(included)
            if target is not None and target != me:
                yield 'components/' + rel, included, me, target
        for symbol in sorted(weak_references(text, weak)):
            for target in sorted(owners.get(symbol, set()) - {me, None}):
                yield 'components/' + rel, 'weak ' + symbol, me, target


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
    for (source, reached), (me, target, lo, hi) in sorted(edges.items()):
        if (source, reached) in allowed:
            continue
        if reached.startswith('weak '):
            what = '%s names "%s" of %s weakly' % (source, reached[5:], target)
        else:
            what = '%s includes "%s" of %s' % (source, reached, target)
        problems.append('%s: layer %s reaches up to layer %s; give %s a hook that %s fills at start-up, or name '
                        'the edge and its reason in tools/layering/allowed_edges.txt'
                        % (what, names[lo], names[hi], me, target))
    for edge in sorted(set(allowed) - set(edges)):
        problems.append('allowed_edges.txt: %s -> %s is no longer an upward edge: remove the line' % edge)
    for p in problems:
        print(p)
    print('layers: %d upward edges, %d allowed, %d problems' % (len(edges), len(allowed), len(problems)))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
