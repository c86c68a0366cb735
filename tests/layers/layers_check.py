#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a layer above its own,
or lets another layer into its private parts.

The layers and what each may include (besides the C and C++ libraries):
  base     base; V8 and libuv headers
  tls      tls; OpenSSL (no V8, no libuv)
  runtime  base, runtime; V8, libuv
  globals  base, runtime, globals
  tasks    base, runtime, tasks
  storage  base, runtime, storage; LMDB
  net      base, runtime, tls, net
  sql      base, runtime, sql; libpq
  top      (src/main.cpp, src/*.cpp) everything

A `friend` declaration may name only a class or function of its own layer:
one defined (`class X {`, `struct X : ...`, or a function body `f(...) {`)
in a file of the same folder. A layer that needs another's state asks for it
through accessors, or keeps its own state in a part of its own (TaskPart).
"""
import os
import re
import sys

ALLOWED = {
    'base': {'base'},
    'tls': {'tls'},
    'runtime': {'base', 'runtime'},
    'globals': {'base', 'runtime', 'globals'},
    'tasks': {'base', 'runtime', 'tasks'},
    'storage': {'base', 'runtime', 'storage'},
    'net': {'base', 'runtime', 'tls', 'net'},
    'sql': {'base', 'runtime', 'sql'},
}
# Library headers a layer may not name at all.
FORBIDDEN_SYSTEM = {
    'tls': ('v8', 'uv', 'libplatform', 'lmdb'),
    'base': ('openssl', 'lmdb', 'libplatform', 'libpq-fe'),
    'runtime': ('openssl', 'lmdb', 'libpq-fe'),
    'globals': ('openssl', 'lmdb', 'libpq-fe'),
    'tasks': ('openssl', 'lmdb', 'libpq-fe'),
    'storage': ('openssl', 'libpq-fe'),
    'net': ('lmdb', 'libpq-fe'),
    'sql': ('openssl', 'lmdb'),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
FRIEND = re.compile(r'^[ \t]*friend\s+([^;{]*)', re.M)
DEFINED_CLASS = re.compile(r'\b(?:class|struct)\s+(\w+)\s*(?:final\s*)?[:{]')
DEFINED_FUNCTION = re.compile(r'(\w+)\s*\([^;{}()]*(?:\([^;{}()]*\)[^;{}()]*)*\)'
                              r'\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?\{')


def check(source_root):
    problems = []
    for layer in sorted(os.listdir(source_root)):
        folder = os.path.join(source_root, layer)
        if not os.path.isdir(folder):
            continue
        if layer not in ALLOWED:
            problems.append('%s: a folder that is no known layer' % folder)
            continue
        for name in sorted(os.listdir(folder)):
            if not name.endswith(('.cpp', '.h')):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding='utf-8') as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, header = m.groups()
                    where = '%s:%d' % (path, number)
                    if kind == '"':
                        target = header.split('/', 1)[0] if '/' in header else None
                        if target is None:
                            problems.append('%s: "%s" names no layer' % (where, header))
                        elif target not in ALLOWED[layer]:
                            problems.append('%s: %s includes %s, a layer it may not use'
                                            % (where, layer, header))
                    else:
                        first = re.split(r'[/.]', header, 1)[0]
                        if first in FORBIDDEN_SYSTEM.get(layer, ()):
                            problems.append('%s: %s may not include <%s>'
                                            % (where, layer, header))
    return problems


def friend_name(declaration):
    """The class or function a friend declaration names (its class, for a
    member function), or None when it names nothing the check can read."""
    declaration = re.sub(r'<[^<>]*>', '', declaration).strip()
    m = re.match(r'(?:class|struct)\s+([\w:]+)', declaration)
    if m is None:
        m = re.search(r'([\w:]+)\s*\(', declaration)
    if m is None:
        return None
    return m.group(1).lstrip(':').split('::')[0]


def foreign_friends(source_root):
    """friend declarations that name a class or function of another layer."""
    texts = {}
    defined = {}
    for layer in sorted(os.listdir(source_root)):
        folder = os.path.join(source_root, layer)
        if layer not in ALLOWED or not os.path.isdir(folder):
            continue
        names = set()
        for name in sorted(os.listdir(folder)):
            if name.endswith(('.cpp', '.h')):
                path = os.path.join(folder, name)
                with open(path, encoding='utf-8') as f:
                    text = f.read()
                texts[path] = (layer, text)
                names.update(DEFINED_CLASS.findall(text))
                names.update(DEFINED_FUNCTION.findall(text))
        defined[layer] = names
    problems = []
    for path, (layer, text) in sorted(texts.items()):
        for m in FRIEND.finditer(text):
            name = friend_name(m.group(1))
            if name is None or name in defined[layer]:
                continue
            number = text.count('\n', 0, m.start()) + 1
            problems.append('%s:%d: friend %s names no class or function of %s'
                            % (path, number, name, layer))
    return problems


def unlisted(source_root):
    """Source files of src/ that no library or program of CMakeLists.txt
    names: they would not be built at all."""
    cmake = os.path.join(source_root, '..', 'CMakeLists.txt')
    if not os.path.exists(cmake):
        return []
    with open(cmake, encoding='utf-8') as f:
        listed = f.read()
    problems = []
    for folder, _, names in os.walk(source_root):
        for name in sorted(names):
            if name.endswith('.cpp'):
                relative = os.path.relpath(os.path.join(folder, name),
                                           os.path.join(source_root, '..'))
                if relative not in listed:
                    problems.append('%s: in no source list of CMakeLists.txt' % relative)
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', '..', 'src')
    problems = check(root) + foreign_friends(root) + unlisted(root)
    for problem in problems:
        print(problem)
    if problems:
        print('%d problem(s) with the layers' % len(problems))
        return 1
    print('includes follow the layer order; friends stay in their layer')
    return 0


if __name__ == '__main__':
    sys.exit(main())
