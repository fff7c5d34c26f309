# Traps on INT, TERM and EXIT, the default actions they replace, and
# wait's statuses for every way a child can end.
. /real/lib.sh

out=$(dash -c 'trap "echo bye" EXIT; echo hi')
check "an EXIT trap runs at the end" "hi bye" "$(echo $out)"

out=$(dash -c 'trap "echo bye" EXIT; exit 5')
check "exit keeps its status through the EXIT trap" "bye 5" "$out $?"

out=$(dash -c 'trap "echo int; exit 3" INT; kill -INT $$; echo not reached')
check "an INT trap runs and exits" "int 3" "$out $?"

out=$(dash -c 'trap "echo term" TERM; kill -TERM $$; echo after')
check "a TERM trap runs, then the script goes on" "term after" "$(echo $out)"

out=$(dash -c 'trap "echo term" TERM; trap - TERM; kill -TERM $$; echo after')
check "trap - restores the default: TERM kills" " 143" "$out $?"

dash -c 'kill -INT $$'
check "INT's default action" 130 $?

out=$(dash -c 'trap "" INT; kill -INT $$; echo survived')
check "an ignored INT" survived "$out"

# The trap runs while the shell waits for a child that sends the signal.
out=$(dash -c 'trap "echo int" INT; (kill -INT $$) & wait $!; echo done')
check "INT trap during wait" "int done" "$(echo $out)"

out=$(dash -c 'trap "echo exit-trap" EXIT; trap "exit 7" TERM; kill -TERM $$; echo no')
check "exit from a trap runs the EXIT trap" "exit-trap 7" "$out $?"

# Traps in a subshell are reset, ignored signals stay ignored.
out=$(dash -c 'trap "echo parent" USR1; (kill -USR1 $$; sleep 0); echo after' 2>&1)
check "a subshell's signal reaches the parent's trap" "parent after" "$(echo $out)"
out=$(dash -c 'trap "echo trapped" TERM; (kill -TERM $(sh -c "echo \$PPID"))' 2> /dev/null; echo $?)
check "a subshell's traps are reset" 143 "$out"

# wait's statuses.
(exit 3) &
wait $!
check "wait: exit status" 3 $?
dash -c 'kill -KILL $$' &
wait $!
check "wait: killed by SIGKILL" 137 $?
sleep 60 &
p=$!
kill -TERM $p
wait $p
check "wait: killed by SIGTERM" 143 $?
true &
p1=$!
(exit 7) &
p2=$!
wait $p1 $p2
check "wait for two: the last one's status" 7 $?
wait 32000
check "wait for no child of ours" 127 $?
(exit 9) &
(exit 10) &
wait
check "wait for all" 0 $?
finish
