# The distribution's audit tools against this kernel: auditctl reads and
# changes the settings, auditd -f registers as the daemon and writes the
# records, a watch and an exit rule on openat are listed back, a write under
# the watched directory is found by ausearch with its SYSCALL and PATH
# records, -D leaves no rule, and once locked (-e 2) no setting changes.
#
# It runs in a boot of its own (real_only=audit-tools.sh, see
# cmake/real-programs.cmake): the lock at its end lasts until reboot, and
# the scripts after it would run audited.
. /real/lib.sh

if ! grep -q 'real_only=audit-tools.sh' /proc/cmdline; then
    echo "skipped: runs alone"
    finish
fi

mkdir -p /var/log/audit /var/run /run /tmp/w
auditctl -s > /tmp/audit.all
check "auditctl -s" 0 $?
# The feature query auditctl sends after the status one is answered with
# the status type too, and auditctl prints that answer as a second status
# block (its "pid" is the lock word, 0): the checks read the first block.
sed '/^backlog_wait_time /q' /tmp/audit.all > /tmp/audit.out
check "off at boot" 1 "$(grep -cx 'enabled 0' /tmp/audit.out)"
check "no daemon" 1 "$(grep -cx 'pid 0' /tmp/audit.out)"
check_status "auditctl -e 1" 0 auditctl -e 1
check "now on" 1 "$(auditctl -s | grep -cx 'enabled 1')"

auditd -f > /tmp/auditd.out 2>&1 &
apid=$!
# Until auditctl -s shows it registered (bounded: a daemon that never
# registers fails the check below).
i=0
while [ "$(auditctl -s | grep -cx "pid $apid")" = 0 ] && [ $i -lt 600 ]; do
    sleep 0.1
    i=$((i + 1))
done
check "auditd -f registered as the daemon" 1 "$(auditctl -s | grep -cx "pid $apid")"

check_status "auditctl -w /tmp/w -p wa -k tw" 0 auditctl -w /tmp/w -p wa -k tw
check_status "an exit rule on openat" 0 auditctl -a always,exit -F arch=b32 -S openat -F key=op
auditctl -l > /tmp/audit.rules
check "the watch listed" 1 "$(grep -c -- '-w /tmp/w -p wa -k tw' /tmp/audit.rules)"
check "the exit rule listed" 1 "$(grep -c -- '-a always,exit -F arch=b32 -S openat -F key=op' /tmp/audit.rules)"

# Written by a new process: this shell was started while auditing was
# off, so it has no audit context and none of its own calls is recorded.
sh -c 'echo data > /tmp/w/file'
# In the foreground auditd writes the records to its standard error, not
# to the log file: ausearch reads them there.  Until the record came
# (auditd writes it as it gets it).
i=0
while [ "$(ausearch -if /tmp/auditd.out -k tw 2>/dev/null | grep -c 'type=SYSCALL')" = 0 ] && [ $i -lt 600 ]; do
    sleep 0.1
    i=$((i + 1))
done
ausearch -if /tmp/auditd.out -k tw > /tmp/audit.found 2>&1
check "ausearch -k tw" 0 $?
check "its SYSCALL record" 1 "$(grep -c 'type=SYSCALL .*key="tw"' /tmp/audit.found | sed 's/^[1-9][0-9]*$/1/')"
check "its PATH record" 1 "$(grep -c 'type=PATH .*name="/tmp/w/file"' /tmp/audit.found | sed 's/^[1-9][0-9]*$/1/')"

check_status "auditctl -D" 0 auditctl -D
check "no rule left" "No rules" "$(auditctl -l)"

check_status "auditctl -e 2" 0 auditctl -e 2
auditctl -b 100 > /tmp/audit.out 2>&1
check "auditctl -b 100 refused once locked" 1 "$([ $? -ne 0 ] && echo 1)"
check "as not permitted" 1 "$(grep -c 'Operation not permitted' /tmp/audit.out)"
kill -TERM $apid
wait $apid
finish
