# stress-ng's exec stressor as nobody: children forked, cloned, vforked
# and spawned, some from a second thread, exec stress-ng again, and each
# new image exits at once; others exec a file of random bytes, which must
# be refused.
#
# This system has no execveat (i386 number 358 lies past its call table,
# and -ENOSYS is the answer of every unassigned number).  The stressor's
# default method picks execveat for a share of its children; those exit
# with status 1, and the ones still unreaped when the run stops are
# counted as failed execs.  So the run that must have no failed exec uses
# execve alone; the default run is traced, and every exec call that failed
# in it must have failed for a reason this system gives on purpose.
. /real/lib.sh

mkdir -p /tmp/exec
chown nobody:nogroup /tmp/exec
cd /tmp/exec
as_nobody() {
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
}

as_nobody stress-ng --exec 1 --exec-method execve --timeout 4s --metrics-brief --verify > /tmp/exec.out 2>&1
status=$?
cat /tmp/exec.out
check "stress-ng's exit status (execve)" 0 $status
check "no failed exec (execve)" "" "$(grep -e 'fail' -e 'status = ' /tmp/exec.out)"
check "the run completed (execve)" 1 "$(grep -c 'successful run completed' /tmp/exec.out)"
check "execs were made" 1 "$(awk '$4 == "exec" && $5 > 0 {n++} END {print n + 0}' /tmp/exec.out)"

# The default methods, traced (only the exec calls stop, through a filter).
# The failures allowed: execveat's -ENOSYS; and for the file of random
# bytes, which every child writes under one name while others run, -ENOEXEC
# (its contents), -ETXTBSY (another child has it open for writing),
# -ENOENT (another child removed it, or its "#!" names no interpreter) and
# -EACCES (its "#!" names a directory: the bytes now and then start with
# "#!/" and a newline, and "/" is no file to run).
rm -f /tmp/exec.trace.*
strace --seccomp-bpf -ff -u nobody -o /tmp/exec.trace -e trace=execve,execveat -e status=failed \
    stress-ng --exec 1 --timeout 4s --metrics-brief --verify > /tmp/exec.out 2>&1
status=$?
cat /tmp/exec.out
check "stress-ng's exit status (all methods)" 0 $status
cat /tmp/exec.trace.* | grep -e '= -1' > /tmp/exec.failed
echo "failed exec calls: $(wc -l < /tmp/exec.failed)"
check "every failed exec call is execveat's ENOSYS or the random file's refusal" "" \
    "$(grep -v -E -e '^execveat\(.*= -1 ENOSYS ' -e '^execve\("\./tmp-stress-ng-exec-.*= -1 E(NOEXEC|TXTBSY|NOENT|ACCES) ' \
        /tmp/exec.failed | head -5)"
check "execveat was tried" 1 "$(grep -c -m 1 '^execveat(' /tmp/exec.failed)"
check "no exec of stress-ng itself failed" "" "$(grep '^execve("/usr/bin/stress-ng"' /tmp/exec.failed | head -5)"
finish
