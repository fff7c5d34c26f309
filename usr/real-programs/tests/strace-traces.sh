# strace traces real programs: a followed shell pipeline with its exec,
# write and exit lines; faults injected at system-call entry (a cancelled
# call given a result, a cancelled call given an error) through the
# registers at the entry and exit stops; and an attach to a sleeping
# process that detaches again and leaves it running.
. /real/lib.sh

cd /tmp
# One file per process (-ff): with a single file, a call another process's
# stop interrupts is split into "unfinished" and "resumed" lines, as the
# scheduler happens to order the processes.
strace -ff -o /tmp/pipeline sh -c 'echo hi | cat' > /tmp/pipeline.out
check "the traced pipeline's status" 0 $?
cat /tmp/pipeline.* > /tmp/pipeline.txt
check "the traced pipeline's output" "hi" "$(cat /tmp/pipeline.out)"
check "an execve line" 1 "$(grep -c -m 1 'execve("/bin/sh"' /tmp/pipeline.txt)"
check "the write of hi" 1 "$(grep -c -m 1 'write(1, "hi\\n", 3) *= 3' /tmp/pipeline.txt)"
check "the exit lines" 1 "$([ "$(grep -c '+++ exited with 0 +++' /tmp/pipeline.txt)" -ge 2 ] && echo 1)"

check "an injected getuid result" 1234 "$(strace -o /dev/null -e inject=getuid32,geteuid32:retval=1234 id -u)"

echo keep > /tmp/kept
strace -o /dev/null -e inject=unlink,unlinkat:error=EACCES rm /tmp/kept 2> /tmp/rm.err
check "rm fails on the injected error" 1 "$([ $? -ne 0 ] && echo 1)"
check "the file stays" keep "$(cat /tmp/kept)"

# Long enough to outlast the attach on any host: it is killed below.
sleep 3600 &
s=$!
asleep $s
strace -o /tmp/attach.txt -p $s &
t=$!
sleep 1
kill -INT $t
wait $t
check "the sleeper still runs after the detach" 0 "$(kill -0 $s; echo $?)"
check "the sleeper's state" S "$(cut -d' ' -f3 /proc/$s/stat)"
kill $s
wait $s
finish
