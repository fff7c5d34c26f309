# The shell language itself: loops, case, functions with local state and
# recursion, arithmetic, parameter expansions, here-documents.
. /real/lib.sh

s=
for i in 1 2 3; do s="$s$i"; done
check "for" 123 "$s"

i=0 s=
while [ $i -lt 5 ]; do
    i=$((i + 1))
    [ $i -eq 2 ] && continue
    [ $i -eq 4 ] && break
    s="$s$i"
done
check "while, continue, break" 13 "$s"

i=3 s=
until [ $i -eq 0 ]; do s="$s$i"; i=$((i - 1)); done
check "until" 321 "$s"

n=0
for a in x y; do
    for b in 1 2 3; do
        [ $b = 2 ] && continue 2
        n=$((n + 1))
    done
done
check "continue 2" 2 $n

kind() {
    case $1 in
    [0-9]*) echo number ;;
    *.sh | *.txt) echo file ;;
    "") echo empty ;;
    *) echo other ;;
    esac
}
check "case" "number file file empty other" "$(kind 42) $(kind a.sh) $(kind b.txt) $(kind '') $(kind x)"

fact() {
    if [ $1 -le 1 ]; then echo 1; else echo $(($1 * $(fact $(($1 - 1))))); fi
}
check "recursion" 5040 "$(fact 7)"

counter=0
bump() { counter=$((counter + $1)); return $2; }
bump 5 3
check "a function's return status" 3 $?
check "a function changes the caller's variables" 5 $counter

scoped() { local counter=99; echo $counter; }
check "local" "99 5" "$(scoped) $counter"

args() { echo "$#:$1:$2:$*"; shift; echo "$#:$1"; }
check "positional parameters and shift" "3:a:b c:a b c d 2:b c" "$(args a 'b c' d | tr '\n' ' ' | sed 's/ $//')"

check "arithmetic" "7 1 -3 8 2" "$((1 + 2 * 3)) $((7 % 3)) $((-3)) $((1 << 3)) $(((5 > 3) + (2 == 2)))"

p=/usr/lib/libc.so.6
check "parameter expansions" "libc.so.6 /usr/lib libc 18 dflt" "${p##*/} ${p%/*} $(basename ${p%%.*}) ${#p} ${unset_var:-dflt}"
: ${assigned:=given}
check "assigning default" given "$assigned"

name=world
out=$(cat << END
hello $name
  $((2 + 3))
END
)
check "here-document with expansion" "hello world
  5" "$out"

out=$(cat << 'END'
$name `date` $(true)
END
)
check "quoted here-document" '$name `date` $(true)' "$out"

out=$(cat <<- END
	tabs
		stripped
	END
)
check "<<- strips leading tabs" "tabs
stripped" "$out"

out=$(while read -r a b; do echo "$b-$a"; done << END
1 one
2 two
END
)
check "here-document into a loop" "one-1
two-2" "$out"

check "nested command substitution" "x3y" "x$(echo $(echo $((1 + 2))))y"
check "subshells keep their own variables" "in out" "$(v=in; echo $v) $(v=out; (v=sub); echo $v)"
finish
