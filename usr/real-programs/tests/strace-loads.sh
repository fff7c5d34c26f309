# strace is in the archive and its program interpreter loads it with its
# libraries (strace-traces.sh has it trace).
. /real/lib.sh

out=$(strace -V)
check "strace -V's status" 0 $?
check "strace names its version" "strace -- version" "$(echo "$out" | head -n 1 | cut -d' ' -f1-3)"
finish
