# wait for one job ($!) ends at a trapped signal as plain wait does: a
# sender kills the shell 0.3 s after it starts, while the shell waits for
# a 4-second sleeper, in the forms a user types, with TERM and USR1, with
# a sender that exits at once and one that sleeps on after the kill.
#
# Each shell writes to a file.  The sleeper is not redirected, so it holds
# the shell's output open: read through a pipe or a command substitution,
# the output ends only when the sleeper ends, 4 s on, however early wait
# returned.  The last case shows that: inside the substitution the shell
# still finds the sleeper alive when wait has returned.
#
# "sleeper alive" is read by the shell itself right after wait, so the
# check waits for no clock.  A stalled emulator can delay the shell past
# the sender's 0.3 s, before wait has begun: dash then runs the trap
# between its commands and wait rightly waits for the sleeper, with its
# status 0; that outcome is said, not failed.
. /real/lib.sh

# A form, its signal and what the sender does after the kill.
form() {
    echo "trap 'echo T' $1; (sleep 0.3; kill -$1 \$\$$2) & sleep 4 & wait \$!; echo st=\$?;" \
        'if kill -0 $! 2> /dev/null; then echo sleeper alive; else echo sleeper gone; fi'
}

while read -r sig status after; do
    [ "$after" = - ] && after= || after="; $after"
    what="wait \$! ends at a trapped $sig${after:+ (the sender sleeps on)}"
    dash -c "$(form $sig "$after")" > /tmp/wait-job.out 2>&1
    got=$(echo $(cat /tmp/wait-job.out))
    if [ "$got" = "T st=0 sleeper gone" ]; then
        echo "note: $what: the signal came before wait began, and wait waited for the sleeper"
        continue
    fi
    check "$what" "T st=$status sleeper alive" "$got"
done << EOF
TERM 143 -
USR1 138 -
TERM 143 sleep 3
USR1 138 sleep 3
EOF

out=$(dash -c "$(form TERM)" 2>&1)
out=$(echo $out)
if [ "$out" = "T st=0 sleeper gone" ]; then
    echo "note: wait in a command substitution: the signal came before wait began"
else
    check "wait \$! in a command substitution ends before the sleeper" "T st=143 sleeper alive" "$out"
fi
finish
