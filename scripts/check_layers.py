#!/usr/bin/env python3
"""Checks that every layer includes only the layers it may link.

Usage: check_layers.py COMPILE_COMMANDS [SOURCE_ROOT]

It takes the translation units listed in compile_commands.json, and every header in the same
folders, finds each file's layer by its path, and each quoted include's layer by its prefix
("corvane/platform/...", "guard/..."). An include of a layer not in the file's allowed list, or a
GUI toolkit header outside the GTK backend, is printed as "path:line: layer -> layer" and makes
the exit status 1. Tests, peers and benchmarks are outside the layers and not checked.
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

GTK_FACTORY = "corvane/framework/gtk/gtk_runtime.h"
TOOLKIT_HEADER = re.compile(r"^(gtk|gdk|glib|gio|webkit2|libayatana-appindicator|libnotify|"
                            r"JavaScriptCore|cairo|pango)[/-]")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def file_layer(rel):
    if "/tests/" in rel or "/bench/" in rel or "/fuzz/" in rel or rel.endswith("_test.cpp"):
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
    problems = []
    for rel in files_to_check(root, commands):
        problems.extend(check_file(root, rel))
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) cross a layer they do not link",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
