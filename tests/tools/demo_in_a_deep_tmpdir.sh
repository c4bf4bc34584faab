#!/usr/bin/env bash
# The demo in a temporary folder 100 characters deep, which puts the service directory's
# sockets past what a Unix socket address can hold. Usage: demo_in_a_deep_tmpdir.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
deep=$base
while (( ${#deep} < 100 )); do deep+=/deep-folder; done
deep=${deep:0:100}
mkdir -p "$deep"
TMPDIR=$deep "$root/scripts/demo" "$1" > "$base/demo.log" 2>&1 || {
  rc=$?
  cat "$base/demo.log"
  echo "demo failed with $rc in a ${#deep}-character TMPDIR" >&2
  exit 1
}
