# A trapped signal ends the wait builtin at once: dash blocks every
# signal, finds no child to reap and sleeps in sigsuspend with its old mask
# until a handler has run.  wait's status is then 128 + the signal, and the
# trap's action has run.  The sleeper is far from done when wait returns,
# which shows that wait did not wait for it.  The sender waits until the
# shell sleeps: a signal that came before wait started would rightly leave
# wait waiting for the sleeper.
. /real/lib.sh

trap 'echo got; got=yes' USR1
sleep 120 > /dev/null &
sleeper=$!
(sleep 1; asleep $$; kill -USR1 $$) &
wait
status=$?
echo "wait: $status"
check "the trap ran" yes "$got"
check "wait's status is 128 + SIGUSR1" 138 "$status"
if kill -0 $sleeper 2> /dev/null; then
    check "the sleeper still runs" yes yes
    kill $sleeper
else
    check "the sleeper still runs" yes no
fi
wait

# The same signal sent before the wait starts: its trap runs at once, and
# a later wait for a live child is not disturbed.
got=
kill -USR1 $$
check "a signal before wait ran its trap" yes "$got"
(sleep 1; exit 4) &
wait $!
check "wait for a child after the trap" 4 $?

# Another handled signal, while waiting for one named child; and a signal
# sent at once, which finds the shell asleep in wait only once it is.
trap 'got=usr2' USR2
for delay in 1 0; do
    got=
    sleep 120 > /dev/null &
    sleeper=$!
    (sleep $delay; asleep $$; kill -USR2 $$) &
    wait $sleeper
    status=$?
    check "wait PID ends at a trapped USR2 (sent after ${delay}s)" "usr2 140" "$got $status"
    kill $sleeper
    wait
done
finish
