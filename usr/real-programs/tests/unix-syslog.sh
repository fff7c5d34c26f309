# Local sockets as busybox's system logger uses them: syslogd binds a
# datagram socket at /dev/log, logger sends a line to it, the line lands
# in the log file, and netstat -x lists the socket from /proc/net/unix.
. /real/lib.sh

rm -f /tmp/log /dev/log
syslogd -n -O /tmp/log &
daemon=$!
# Wait for the daemon's socket to be bound (bind makes the file first, so
# the file alone does not say a line sent now would reach it), then for
# the line to reach the file: the loops count tries, never time, and give
# up only after many.
i=0
while ! grep -q ' /dev/log$' /proc/net/unix && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
check "/dev/log is a socket" yes "$([ -S /dev/log ] && echo yes || echo no)"

check_status "logger exits 0" 0 logger hello
i=0
while ! grep -q hello /tmp/log 2>/dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
check "the line is logged" 1 "$(grep -c 'hello' /tmp/log)"

check "netstat -x lists /dev/log" yes "$(netstat -x | grep -q ' /dev/log$' && echo yes || echo no)"
check "/proc/net/unix lists /dev/log" 1 "$(grep -c ' /dev/log$' /proc/net/unix)"

kill $daemon
wait $daemon 2>/dev/null
rm -f /dev/log /tmp/log
finish
