# Process accounting with the distribution's acct tools: accton switches
# it on, three commands end (true, false, and a shell that kills itself
# with SIGKILL), accton switches it off; lastcomm reads them back, newest
# first, the shell flagged as killed; dump-acct reads version-3 records.
. /real/lib.sh

f=/tmp/pacct
rm -f $f
: > $f
accton $f
check "accton $f" 0 $?
/bin/true
/bin/false
sh -c 'kill -9 $$'
check "the shell was killed" 137 $?
accton off
check "accton off" 0 $?

lastcomm -f $f > /tmp/lastcomm.out 2>&1
check "lastcomm -f $f" 0 $?
cat /tmp/lastcomm.out
check "true listed" 1 "$(grep -c '^true ' /tmp/lastcomm.out)"
check "false listed" 1 "$(grep -c '^false ' /tmp/lastcomm.out)"
check "the shell listed" 1 "$(grep -c '^sh ' /tmp/lastcomm.out)"
# Newest first: the shell, then false, then true.
check "in the order they ended" "sh false true" "$(grep -E '^(true|false|sh) ' /tmp/lastcomm.out | awk '{printf "%s%s", sep, $1; sep=" "}')"
check "the shell flagged killed" 1 "$(grep '^sh ' /tmp/lastcomm.out | awk '{print $2}' | grep -c X)"
check "true not flagged killed" 0 "$(grep '^true ' /tmp/lastcomm.out | awk '{print $2}' | grep -c X)"
check "run as root" 3 "$(grep -E '^(true|false|sh) ' /tmp/lastcomm.out | grep -c ' root ')"

dump-acct $f > /tmp/dump-acct.out 2>&1
check "dump-acct $f" 0 $?
cat /tmp/dump-acct.out
records=$(( $(stat -c %s $f) / 64 ))
check "whole 64-byte records" 0 $(( $(stat -c %s $f) % 64 ))
check "every record read as version 3" "$records" "$(grep -c '|v3|' /tmp/dump-acct.out)"
check "false's record" 1 "$(grep -c '^false *|v3|' /tmp/dump-acct.out)"
finish
