#!/bin/sh
# Runs `make check` while the host is kept busy: LOAD_FACTOR (3) times the
# core count of plain CPU-burning loops, started before and stopped after,
# also when the run is interrupted.  A test that fails here and not on an
# idle machine depends on host timing, not on the kernel.
#
#   tools/check-under-load.sh [make arguments...]
#
# LOAD_FACTOR=N sets the loops per core; LOAD_COMMAND='...' runs that shell
# command under the same load instead of `make check` (a short check of this
# script, or a few chosen tests: LOAD_COMMAND='cd build && ctest -R tlb').
# The exit status is the command's.
set -u

cd "$(dirname "$0")/.." || exit 1

factor=${LOAD_FACTOR:-3}
cores=$(nproc)
n=$((factor * cores))
pids=
run=

stop_load() {
    # Only the loops this script started, by their process ids.
    for p in $pids; do
        kill "$p" 2>/dev/null
    done
    for p in $pids; do
        wait "$p" 2>/dev/null
    done
    pids=
}
# The command runs in the background, in a process group of its own, so
# that a signal reaches these traps at once; an asynchronous command
# ignores ^C, so its group (make, ctest, QEMU) is ended here.
stop_run() {
    [ -n "$run" ] && kill -TERM "-$run" 2>/dev/null
    run=
}
trap 'stop_load' EXIT
trap 'stop_run; stop_load; exit 130' INT
trap 'stop_run; stop_load; exit 143' TERM

i=0
while [ "$i" -lt "$n" ]; do
    sh -c 'while :; do :; done' &
    pids="$pids $!"
    i=$((i + 1))
done
echo "check-under-load: $n busy loops on $cores cores"

start=$(date +%s)
if [ -n "${LOAD_COMMAND:-}" ]; then
    setsid sh -c "$LOAD_COMMAND" &
else
    setsid make check "$@" &
fi
run=$!
wait "$run"
status=$?
run=
end=$(date +%s)

# The load the run saw, before the loops go and before the summary line.
echo "check-under-load: load average $(cut -d' ' -f1-3 /proc/loadavg)"
stop_load
echo "check-under-load: exit status $status after $((end - start)) s with $n busy loops on $cores cores"
exit "$status"
