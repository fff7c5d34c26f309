#!/bin/sh
# Fetches the distribution's i386 packages that PACKAGES names (one a line,
# '#' comments) and unpacks them under DIR/root, without installing
# anything into the system.  Cached by version: while the package lists
# name the versions already unpacked, nothing is downloaded.
#
# Then it writes DIR/entries: what the archive must carry for the programs
# PROGRAMS names (paths in the unpacked root), their program interpreter
# and every library their dynamic sections name, transitively, as
#     file PATH MODE
#     slink PATH TARGET
# (a symbolic link's target follows as an entry of its own).  A library
# that none of the packages carries fails the fetch, naming it: add its
# package to PACKAGES.
#
# Needs i386 as a foreign architecture with its package lists
# (tools/install-deps.sh) and readelf.
# Usage: fetch-real.sh DIR PACKAGES PROGRAMS
set -e
dir=${1:?usage: fetch-real.sh DIR PACKAGES PROGRAMS}
packages=${2:?usage: fetch-real.sh DIR PACKAGES PROGRAMS}
programs=${3:?usage: fetch-real.sh DIR PACKAGES PROGRAMS}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
root="$dir/root"

names=$(sed -e 's/#.*//' "$packages" | tr -s ' \t' '\n\n' | grep -v '^$' || true)
[ -n "$names" ] || { echo "fetch-real: no packages in $packages" >&2; exit 1; }

# What the package lists offer now, as pkg:i386=version lines (one
# look-up for all of them).
for p in $names; do
    case $p in
    *-dev) echo "fetch-real: $p is a development package; those are not unpacked" >&2; exit 1 ;;
    esac
done
policy=$(apt-cache policy $(for p in $names; do echo "$p:i386"; done) 2>/dev/null |
    awk '/^[^ ]/ {pkg = $1; sub(/:$/, "", pkg)} $1 == "Candidate:" {print pkg, $2}')
want=
missing=
for p in $names; do
    v=$(echo "$policy" | awk -v p="$p:i386" '$1 == p {print $2; exit}')
    if [ -z "$v" ] || [ "$v" = "(none)" ]; then
        missing="$missing $p"
    else
        want="$want$p:i386=$v "
    fi
done

if [ -n "$missing" ]; then
    if [ -d "$root" ] && [ -f "$dir/versions" ]; then
        echo "fetch-real: no candidate for$missing (i386); keeping the unpacked packages" >&2
    else
        echo "fetch-real: no i386 package for$missing; run tools/install-deps.sh (as root) first" >&2
        exit 1
    fi
elif ! [ -d "$root" ] || ! [ -f "$dir/versions" ] || [ "$(cat "$dir/versions")" != "$want" ]; then
    echo "fetch-real: fetching $(echo $names | wc -w) packages into $dir"
    rm -rf "$dir/debs.new" "$dir/root.new"
    mkdir -p "$dir/debs.new" "$dir/root.new"
    # shellcheck disable=SC2086
    (cd "$dir/debs.new" && apt-get download -qq $want 2>&1 | grep -v 'unsandboxed' >&2 || true)
    for p in $names; do
        set -- "$dir"/debs.new/"$p"_*_i386.deb
        if [ ! -f "$1" ]; then
            echo "fetch-real: download of $p:i386 failed" >&2
            exit 1
        fi
        dpkg-deb -x "$1" "$dir/root.new"
    done
    rm -rf "$dir/debs" "$root"
    mv "$dir/debs.new" "$dir/debs"
    mv "$dir/root.new" "$root"
    printf '%s' "$want" > "$dir/versions"
fi

# ---- the entries: the programs and the closure of what they load.
# The search path of the C library's loader for i386, without a cache.
libdirs="lib/i386-linux-gnu usr/lib/i386-linux-gnu lib usr/lib"
out="$dir/entries.new"
: > "$out"
seen=" "

# Adds PATH (relative to the root) once, following a symbolic link's chain.
add() {
    p=$1
    while :; do
        case "$seen" in *" $p "*) return 0 ;; esac
        seen="$seen$p "
        if [ -L "$root/$p" ]; then
            t=$(readlink "$root/$p")
            echo "slink $p $t" >> "$out"
            case $t in
            /*) p=${t#/} ;;
            *) p=$(dirname "$p")/$t ;;
            esac
            # Fold "a/b/../c" and "./" so that every entry has one name.
            p=$(echo "$p" | sed -e 's|/\./|/|g; s|^\./||' -e ':a' -e 's|[^/][^/]*/\.\./||' -e 'ta')
        elif [ -f "$root/$p" ]; then
            echo "file $p $(stat -c %a "$root/$p")" >> "$out"
            return 0
        else
            echo "fetch-real: $p is in none of the packages" >&2
            exit 1
        fi
    done
}

queue=
for prog in $(sed -e 's/#.*//' "$programs"); do
    add "$prog"
    queue="$queue $prog"
done
needed_seen=" "
while [ -n "$queue" ]; do
    set -- $queue
    f=$1
    shift
    queue="$*"
    [ -e "$root/$f" ] || continue
    interp=$(readelf -lW "$root/$f" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
    if [ -n "$interp" ]; then
        add "${interp#/}"
    fi
    for n in $(readelf -dW "$root/$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        case "$needed_seen" in *" $n "*) continue ;; esac
        needed_seen="$needed_seen$n "
        found=
        for d in $libdirs; do
            if [ -e "$root/$d/$n" ]; then
                found=$d/$n
                break
            fi
        done
        if [ -z "$found" ]; then
            echo "fetch-real: $n (needed by $f) is in none of the packages; add its package to $packages" >&2
            exit 1
        fi
        add "$found"
        queue="$queue $found"
    done
done
mv "$out" "$dir/entries"
