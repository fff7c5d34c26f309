#!/usr/bin/env python3
"""Builds the image's compressed symbol table from `nm -n -C` output.

Usage: kallsyms.py NM_OUTPUT OUT.S
       kallsyms.py --same NM_OUTPUT_A NM_OUTPUT_B

The second form exits with 1 unless both outputs hold the same table
symbols: the table is made from them alone, so it would come out the same.

The table holds the text symbols from _stext to _einittext in address
order.  Each name (type letter first) is stored as a length byte and a run
of token numbers; the 256 tokens are single characters plus the character
sequences that shorten the table most, merged greedily pair by pair.
C++ names are stored demangled without their parameter lists.
"""
import sys
from collections import Counter

MAX_NAME = 127


def strip_params(name):
    """'ns::f(int, char*) const' -> 'ns::f'; '(anonymous namespace)::g()' keeps its prefix."""
    s = name
    for suffix in (" const", " volatile", " &", " &&"):
        if s.endswith(suffix):
            s = s[: -len(suffix)]
    if not s.endswith(")"):
        return name
    depth = 0
    for i in range(len(s) - 1, -1, -1):
        if s[i] == ")":
            depth += 1
        elif s[i] == "(":
            depth -= 1
            if depth == 0:
                return s[:i] if i > 0 else name
    return name


def read_symbols(path):
    syms = []
    for line in open(path, encoding="utf-8", errors="replace"):
        parts = line.rstrip("\n").split(" ", 2)
        if len(parts) < 3:
            continue
        addr, typ, name = parts
        try:
            a = int(addr, 16)
        except ValueError:
            continue
        syms.append((a, typ, name))
    bounds = {n: a for a, t, n in syms if n in ("_stext", "_einittext")}
    if len(bounds) != 2:
        raise SystemExit("kallsyms: _stext or _einittext missing")
    lo, hi = bounds["_stext"], bounds["_einittext"]
    out = []
    for a, t, n in syms:
        if not (lo <= a <= hi):
            continue
        if n in ("_stext", "_einittext"):
            pass
        elif t not in "TtWw":
            continue
        if n.startswith(".L") or n.startswith("$"):
            continue
        name = strip_params(n)[:MAX_NAME]
        out.append((a, t, name))
    # _stext first and _einittext last even when others share their address.
    out.sort(key=lambda s: (s[0], s[2] != "_stext", s[2] == "_einittext"))
    return out


def merge_pair(seq, a, b, new):
    """Replaces the occurrences of (a, b), left to right, with `new`.

    Returns the merged sequence with the positions of the old pairs that
    are gone or changed (a merged pair and its neighbours) and of the new
    pairs that hold the new token; every other pair is kept as it was.
    """
    merged, old_at, new_at = [], set(), set()
    i, n = 0, len(seq)
    while True:
        try:
            j = seq.index(a, i)
        except ValueError:
            break
        if j + 1 < n and seq[j + 1] == b:
            merged.extend(seq[i:j])
            old_at.update(x for x in (j - 1, j, j + 1) if 0 <= x < n - 1)
            m = len(merged)
            merged.append(new)
            new_at.update(x for x in (m - 1, m) if x >= 0)
            i = j + 2
        else:
            merged.extend(seq[i:j + 1])
            i = j + 1
    merged.extend(seq[i:])
    new_at = {j for j in new_at if j < len(merged) - 1}
    return merged, old_at, new_at


def choose_tokens(entries):
    """Greedy pair merging over the token sequences; returns (tokens, encoded).

    The pair counts are kept up to date across merges by changing only the
    pairs around each merged one: counting every pair of every name again
    for each of the ~200 new tokens took most of a minute per image.
    """
    chars = sorted({c for e in entries for c in e})
    if len(chars) > 255:
        raise SystemExit("kallsyms: too many distinct characters")
    tokens = list(chars)
    index = {t: i for i, t in enumerate(tokens)}
    seqs = [[index[c] for c in e] for e in entries]
    pairs = Counter()
    holders = {}  # pair -> the names that held it at some point (a superset)
    for k, seq in enumerate(seqs):
        for pair in zip(seq, seq[1:]):
            pairs[pair] += 1
            holders.setdefault(pair, set()).add(k)
    while len(tokens) < 256 and pairs:
        # The most frequent pair; ties go to the smallest pair, so that the
        # table does not depend on the order the counts were made in.
        a, b = max(pairs, key=lambda p: (pairs[p], -p[0], -p[1]))
        if pairs[(a, b)] < 3:
            break
        new = len(tokens)
        tokens.append(tokens[a] + tokens[b])
        for k in sorted(holders.pop((a, b))):
            seq = seqs[k]
            merged, old_at, new_at = merge_pair(seq, a, b, new)
            if not old_at and len(merged) == len(seq):
                continue
            seqs[k] = merged
            for j in old_at:
                pair = (seq[j], seq[j + 1])
                pairs[pair] -= 1
                if pairs[pair] == 0:
                    del pairs[pair]
            for j in new_at:
                pair = (merged[j], merged[j + 1])
                pairs[pair] += 1
                holders.setdefault(pair, set()).add(k)
        pairs.pop((a, b), None)
    while len(tokens) < 256:
        tokens.append("")
    return tokens, seqs


def main(nm_path, out_path):
    syms = read_symbols(nm_path)
    entries = [t + n for _, t, n in syms]
    tokens, seqs = choose_tokens(entries)
    lines = ["/* Generated by tools/kallsyms.py; do not edit. */",
             '\t.section .rodata.kallsyms, "a"', "\t.balign 4"]

    def label(name):
        lines.append(f"\t.globl {name}")
        lines.append(f"{name}:")

    label("kallsyms_addresses")
    for a, _, _ in syms:
        lines.append(f"\t.long {a:#x}")
    label("kallsyms_num_syms")
    lines.append(f"\t.long {len(syms)}")
    label("kallsyms_markers")
    offsets, off = [], 0
    for s in seqs:
        offsets.append(off)
        if len(s) > 255:
            raise SystemExit("kallsyms: name too long after encoding")
        off += 1 + len(s)
    for k in range(0, len(seqs), 256):
        lines.append(f"\t.long {offsets[k]}")
    label("kallsyms_token_index")
    pos = 0
    for t in tokens:
        lines.append(f"\t.short {pos}")
        pos += len(t.encode()) + 1
    label("kallsyms_names")
    for s in seqs:
        lines.append("\t.byte " + ",".join(str(x) for x in [len(s)] + s))
    label("kallsyms_token_table")
    for t in tokens:
        lines.append("\t.byte " + ",".join(str(b) for b in list(t.encode()) + [0]))
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--same":
        sys.exit(0 if read_symbols(sys.argv[2]) == read_symbols(sys.argv[3]) else 1)
    main(sys.argv[1], sys.argv[2])
