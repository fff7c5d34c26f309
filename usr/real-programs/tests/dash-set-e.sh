# set -e: the first failing simple command ends the script, except where
# its status is tested (if, while, &&, ||, !).
. /real/lib.sh

out=$(dash -c 'set -e; echo a; false; echo b')
check "set -e stops at a failure" "a 1" "$out $?"

out=$(dash -c 'set -e; if false; then :; fi; while false; do :; done; false || true; false && true; ! true; echo ok')
check "set -e ignores tested statuses" ok "$out"

out=$(dash -c 'set -e; f() { false; echo in-f; }; f; echo after')
check "set -e inside a function" "" "$out"

out=$(dash -c 'set -e; (exit 4); echo no')
check "set -e and a failing subshell" " 4" "$out $?"

out=$(dash -c 'set -e; v=$(false); echo no')
check "set -e and a failing command substitution" " 1" "$out $?"

out=$(dash -c 'set -e; false | true; echo pipeline-ok')
check "only a pipeline's last status counts" pipeline-ok "$out"

out=$(dash -c 'set -e; set +e; false; echo off')
check "set +e" off "$out"

out=$(dash -c 'set -e; trap "echo exit-trap" EXIT; false')
check "set -e runs the EXIT trap" "exit-trap 1" "$out $?"
finish
