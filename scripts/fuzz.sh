#!/usr/bin/env bash
# Builds the libFuzzer harness of the log redactor (clang preset "fuzz") and runs it for SECONDS
# seconds on a copy of the committed seed corpus. Any crash, sanitizer report or input that takes
# longer than 5 seconds fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target redact_fuzz
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cp desktop/log_redaction/fuzz_corpus/* "$work/corpus/"
./build/fuzz/desktop/log_redaction/redact_fuzz "$work/corpus" \
  -max_total_time="$seconds" -timeout=5 -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/"
