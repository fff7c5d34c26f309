# Pipes and descriptors: read from a pipe, descriptors 3 to 9 opened,
# duplicated, moved and closed by exec and by redirections.
. /real/lib.sh

echo "one two three" | { read a b c; echo "$c $b $a"; } > /tmp/io.out
check "read from a pipe" "three two one" "$(cat /tmp/io.out)"

n=$(printf 'a\nb\nc\n' | { n=0; while read -r l; do n=$((n + 1)); done; echo $n; })
check "a loop reads every line of a pipe" 3 "$n"

IFS=: read -r user pw uid gid rest < /etc/passwd
check "IFS splits what read gets" "root 0 0" "$user $uid $gid"

out=$(printf 'x y\n' | (read -r first; echo "[$first]"))
check "read -r keeps the line" "[x y]" "$out"

check "a pipeline's status is its last command's" "1 0" "$(true | false; echo $?) $(false | true; echo $?)"
check "a long pipeline" 271 "$(seq 1 1000 | grep 7 | cat | sort -n | wc -l | tr -d ' ')"

# Every descriptor from 3 to 9: written through, closed, read back.
for fd in 3 4 5 6 7 8 9; do
    eval "exec $fd> /tmp/fd$fd"
    eval "echo n$fd >&$fd"
    eval "exec $fd>&-"
done
s=
for fd in 3 4 5 6 7 8 9; do
    eval "exec $fd< /tmp/fd$fd"
    eval "read -r v <&$fd"
    eval "exec $fd<&-"
    s="$s$v "
done
check "descriptors 3-9 write and read" "n3 n4 n5 n6 n7 n8 n9 " "$s"

exec 3> /tmp/io.closed
exec 3>&-
check "a closed descriptor refuses writes" 2 "$( (echo x >&3) 2> /dev/null; echo $?)"

# A duplicate shares the offset: two writers, one file, in order.
exec 4> /tmp/io.dup
exec 5>&4
echo first >&4
echo second >&5
exec 4>&- 5>&-
check "dup shares the offset" "first
second" "$(cat /tmp/io.dup)"

# Swapping standard output and error through a spare descriptor.
out=$( ( { echo to-err >&2; echo to-out; } 3>&1 1>&2 2>&3 3>&-) 2> /dev/null)
check "swap stdout and stderr" to-err "$out"

# A read-write descriptor, and a redirection on a compound command.
printf 'abc\n' > /tmp/io.rw
exec 6<> /tmp/io.rw
read -r v <&6
echo def >&6
exec 6>&-
check "<> reads then writes on" "abc def" "$(cat /tmp/io.rw | tr '\n' ' ' | sed 's/ $//')"

{ echo a; echo b; } > /tmp/io.group 7>&1
check "redirection of a group" "a b" "$(cat /tmp/io.group | tr '\n' ' ' | sed 's/ $//')"

# Descriptors pass to children and stop at the ones closed for them.
exec 8> /tmp/io.child
dash -c 'echo from-child >&8'
exec 8>&-
check "a child writes to an inherited descriptor" from-child "$(cat /tmp/io.child)"
check "a descriptor closed for a child" 2 "$(dash -c 'echo x >&9' 9>&- 2> /dev/null; echo $?)"

# A FIFO between two processes.
rm -f /tmp/io.fifo
mkfifo /tmp/io.fifo
(echo through-fifo > /tmp/io.fifo) &
read -r v < /tmp/io.fifo
wait
check "a FIFO" through-fifo "$v"
rm -f /tmp/io.fifo
finish
