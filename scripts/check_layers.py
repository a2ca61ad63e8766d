#!/usr/bin/env python3
"""Checks that every layer includes only the layers it may link, and that no layer's
components include each other in a cycle.

Usage: check_layers.py COMPILE_COMMANDS [SOURCE_ROOT]

It takes the translation units listed in compile_commands.json, and every header in the same
folders, finds each file's layer by its path, and each quoted include's layer by its prefix
("corvane/platform/...", "guard/..."). An include of a layer not in the file's allowed list, or a
GUI toolkit header outside the GTK backend, is printed as "path:line: layer -> layer" and makes
the exit status 1. Tests, peers and benchmarks are outside the layers and not checked.

A component is a header and the source file of the same name (foo.h + foo.cpp, or
foo_posix.cpp); a source with no header is a component alone. Within each layer, the includes
between components make a graph; each set of components that reach each other through it is
printed as "cycle in LAYER: a, b, ..." (by path, without extension) and makes the exit status 1,
unless it lies inside one of the KNOWN_CYCLES still to be broken.
"""
import json
import os
import re
import sys

# Layer of a file, by the first matching folder prefix (most specific first).
LAYER_DIRS = [
    ("desktop/framework/gtk/", "framework_gtk"),
    ("desktop/framework/", "framework"),
    ("desktop/platform/", "platform"),
    ("desktop/log_redaction/", "log_redaction"),
    ("desktop/config/", "config"),
    ("desktop/shell/", "shell"),
    ("common/", "common"),
    ("services/rerudad/cmd/rerudad/", "rerudad_cmd"),
]
RERUDAD_PACKAGES = [
    "logging", "httpclient", "yamux", "tunnelproto", "guard", "policy", "snowauth", "dbxauth",
    "config", "state", "wsframe", "tunnel", "awsconf", "awstokens", "secrets", "control",
    "setup", "service",
]
for _pkg in RERUDAD_PACKAGES:
    LAYER_DIRS.append((f"services/rerudad/internal/{_pkg}/", f"rerudad/{_pkg}"))

# Which layers a layer may include: the ones it links, itself included.
ALLOWED = {
    "common": {"common"},
    "platform": {"common", "platform"},
    "log_redaction": {"log_redaction"},
    "framework": {"common", "framework"},
    "framework_gtk": {"common", "framework", "framework_gtk", "platform"},
    "config": {"common", "framework", "config"},
    # The shell picks the GTK runtime through its factory header alone (see GTK_FACTORY).
    "shell": {"common", "platform", "framework", "config", "log_redaction", "shell"},
}
RERUDAD_LINKS = {
    "logging": [], "httpclient": [], "yamux": [], "tunnelproto": [], "guard": [],
    "policy": ["guard"], "snowauth": ["httpclient"], "dbxauth": ["httpclient", "snowauth"],
    "config": ["dbxauth", "logging", "snowauth"], "state": ["logging", "policy"],
    "wsframe": ["tunnelproto", "yamux"],
    "tunnel": ["guard", "logging", "policy", "snowauth", "tunnelproto", "wsframe", "yamux"],
    "awsconf": ["httpclient"], "awstokens": ["awsconf"],
    "secrets": ["awsconf", "httpclient"],
    "control": ["awstokens", "guard", "logging", "policy", "secrets", "state", "tunnelproto"],
    "setup": ["config"],
    "service": ["config", "guard", "logging", "policy", "tunnel", "tunnelproto"],
}
for _pkg, _links in RERUDAD_LINKS.items():
    ALLOWED[f"rerudad/{_pkg}"] = {"common", f"rerudad/{_pkg}", *(f"rerudad/{p}" for p in _links)}
ALLOWED["rerudad_cmd"] = {"common", "rerudad_cmd"} | {
    f"rerudad/{p}" for p in ["awsconf", "awstokens", "config", "control", "logging", "secrets",
                             "service", "setup", "state"]}

# Where a quoted include's prefix resolves to, besides the includer's own folder.
INCLUDE_ROOTS = [
    ("corvane/common/", "common/include/corvane/common/"),
    ("corvane/platform/", "desktop/platform/"),
    ("corvane/log_redaction/", "desktop/log_redaction/"),
    ("corvane/framework/", "desktop/framework/"),
    ("corvane/config/", "desktop/config/"),
    ("corvane/shell/", "desktop/shell/"),
] + [(f"{pkg}/", f"services/rerudad/internal/{pkg}/") for pkg in RERUDAD_PACKAGES]
# Folders whose sources pair with headers kept elsewhere.
HEADER_DIRS = {"common/src": "common/include/corvane/common"}
# Source suffixes that name the platform's form of a header's component (job.h + job_posix.cpp).
SOURCE_SUFFIXES = ("_posix",)

# Cycles still to be broken, by their components. A cycle inside one of these sets passes; any
# other cycle, or one that reaches beyond its set, fails. Remove a set once its cycle is gone.
KNOWN_CYCLES = [
    {"services/rerudad/internal/tunnel/manager", "services/rerudad/internal/tunnel/manager_internal"},
    {"services/rerudad/internal/yamux/session", "services/rerudad/internal/yamux/stream"},
]

GTK_FACTORY = "corvane/framework/gtk/gtk_runtime.h"
TOOLKIT_HEADER = re.compile(r"^(gtk|gdk|glib|gio|webkit2|libayatana-appindicator|libnotify|"
                            r"JavaScriptCore|cairo|pango)[/-]")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def file_layer(rel):
    # Tests and the headers that only tests include stand outside the layers.
    if ("/tests/" in rel or "/bench/" in rel or "/fuzz/" in rel or rel.endswith("_test.cpp")
            or rel.endswith("test_support.h")):
        return None
    for prefix, layer in LAYER_DIRS:
        if rel.startswith(prefix):
            return layer
    return None


def include_layer(path):
    parts = path.split("/")
    if len(parts) >= 3 and parts[0] == "corvane":
        if parts[1] == "framework" and parts[2] == "gtk":
            return "framework_gtk"
        return parts[1]
    if len(parts) >= 2 and parts[0] in RERUDAD_PACKAGES:
        return f"rerudad/{parts[0]}"
    return None  # a file beside the includer, or a third-party header


def check_file(root, rel):
    layer = file_layer(rel)
    if layer is None:
        return []
    problems = []
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, path = m.groups()
            if quote == "<":
                if TOOLKIT_HEADER.match(path) and layer != "framework_gtk":
                    problems.append(f"{rel}:{number}: {layer} -> GUI toolkit <{path}>")
                continue
            target = include_layer(path)
            if target is None or target in ALLOWED.get(layer, {layer}):
                continue
            if layer == "shell" and path == GTK_FACTORY:
                continue
            problems.append(f"{rel}:{number}: {layer} -> {target} ({path})")
    return problems


def quoted_includes(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for line in f:
            m = INCLUDE.match(line)
            if m and m.group(1) == '"':
                yield m.group(2)


def resolve_include(root, rel, path):
    """The repository path of a quoted include, or None for one outside the tree."""
    candidates = [os.path.normpath(os.path.join(os.path.dirname(rel), path))]
    candidates += [folder + path[len(prefix):] for prefix, folder in INCLUDE_ROOTS
                   if path.startswith(prefix)]
    for candidate in candidates:
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def component_of(root, rel):
    stem, ext = os.path.splitext(rel)
    if ext != ".cpp":
        return stem
    folder, name = os.path.split(stem)
    folder = HEADER_DIRS.get(folder, folder)
    names = [name] + [name[:-len(s)] for s in SOURCE_SUFFIXES if name.endswith(s)]
    for n in names:
        if os.path.isfile(os.path.join(root, folder, n + ".h")):
            return os.path.join(folder, n)
    return stem


def strongly_connected(graph):
    """Tarjan's algorithm, iterative: the components of `graph` ({node: set(node)})."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = len(index)
                    stack.append(succ)
                    on_stack.add(succ)
                    work.append((succ, iter(sorted(graph.get(succ, ())))))
                    advanced = True
                    break
                if succ in on_stack:
                    low[node] = min(low[node], index[succ])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                found.append(sorted(members))
    return found


def check_cycles(root, files):
    graphs = {}
    for rel in files:
        layer = file_layer(rel)
        if layer is None:
            continue
        source = component_of(root, rel)
        graph = graphs.setdefault(layer, {})
        graph.setdefault(source, set())
        for path in quoted_includes(root, rel):
            target_rel = resolve_include(root, rel, path)
            if target_rel is None or file_layer(target_rel) != layer:
                continue
            target = component_of(root, target_rel)
            if target != source:
                graph[source].add(target)
    problems = []
    for layer in sorted(graphs):
        for members in strongly_connected(graphs[layer]):
            if len(members) > 1 and not any(set(members) <= k for k in KNOWN_CYCLES):
                problems.append(f"cycle in {layer}: " + ", ".join(members))
    return problems


def files_to_check(root, commands):
    seen = set()
    folders = set()
    for entry in commands:
        path = os.path.realpath(os.path.join(entry.get("directory", ""), entry["file"]))
        rel = os.path.relpath(path, root)
        if rel.startswith(".."):
            continue  # generated in the build tree
        seen.add(rel)
        folders.add(os.path.dirname(rel))
        if os.path.dirname(rel) in HEADER_DIRS:
            folders.add(HEADER_DIRS[os.path.dirname(rel)])
    for folder in folders:
        for name in os.listdir(os.path.join(root, folder)):
            if name.endswith(".h"):
                seen.add(os.path.join(folder, name))
    return sorted(seen)


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = os.path.realpath(argv[2] if len(argv) == 3 else
                            os.path.join(os.path.dirname(__file__), ".."))
    with open(argv[1], encoding="utf-8") as f:
        commands = json.load(f)
    files = files_to_check(root, commands)
    problems = []
    for rel in files:
        problems.extend(check_file(root, rel))
    cycles = check_cycles(root, files)
    for p in problems + cycles:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) cross a layer they do not link",
              file=sys.stderr)
    if cycles:
        print(f"check_layers: {len(cycles)} include cycle(s) between components", file=sys.stderr)
    return 1 if problems or cycles else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
