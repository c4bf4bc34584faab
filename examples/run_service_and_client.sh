#!/bin/sh
# Runs the two-process example as a user would: starts example_service in a private service
# directory, runs example_client against it, checks what both printed, and stops the service
# (also when a step fails).
#
#   run_service_and_client.sh SERVICE CLIENT
set -eu

service=$1
client=$2
work=$(mktemp -d)
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*"
  echo "--- service output"; cat "$work/service.log"
  echo "--- client output"; cat "$work/client.log" 2>/dev/null || true
  exit 1
}

export BINDER_SERVICE_DIR="$work/binder"
# The client waits for the service to publish; a loaded machine may take a while to start it.
export BINDER_SERVICE_WAIT_MS=30000

"$service" >"$work/service.log" 2>&1 &
service_pid=$!

"$client" >"$work/client.log" 2>&1 || fail "the client exited with $?"
cat "$work/client.log"

client_pid=$(sed -n 's/^client pid \([0-9]*\)$/\1/p' "$work/client.log")
[ -n "$client_pid" ] || fail "the client did not print its pid"
grep -qx 'interface version 4' "$work/client.log" || fail "no interface version 4"
grep -qx "user 10 overrides: \"hello from $client_pid\"" "$work/client.log" ||
  fail "the overrides did not come back as set"
grep -qx 'user 10 overrides after clearing: absent' "$work/client.log" ||
  fail "the overrides were not cleared"

# The calls ran in the service's process, which saw the client's process as the caller. The
# service prints its first line after publishing, so on a loaded machine the client can be done
# before it: wait for it, within a bound.
published="serving com.orvane.face.debug.IDebugManager/default (pid $service_pid)"
tries=0
until grep -qx "$published" "$work/service.log"; do
  tries=$((tries + 1))
  [ "$tries" -le 300 ] || fail "the service did not say it was published"
  sleep 0.1
done
grep -qx "setUserOverrides ([0-9]* bytes) from pid $client_pid uid $(id -u)" \
  "$work/service.log" || fail "the service did not see the client's call"
kill -0 "$service_pid" 2>/dev/null || fail "the service did not keep serving"

kill "$service_pid"
status=0
wait "$service_pid" 2>/dev/null || status=$?
service_pid=
# 143: ended by SIGTERM, as a service without a handler of its own should.
[ "$status" -eq 143 ] || fail "the service exited with $status on SIGTERM"
echo "service and client ran in two processes"
