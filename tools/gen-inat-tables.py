#!/usr/bin/env python3
"""Generate the x86 decoder's opcode attribute tables.

Reads the opcode attribute file (arch/x86/lib/opcode-attrs.txt, whose
header describes the format) and writes a C++ source defining
inat_primary_table, inat_escape_tables, inat_group_tables and
inat_avx_tables in the attribute word's layout of include/tovix/x86/inat.h.

An entry written by prefix column becomes, in an escape or group table, a
plain entry marked variant (holding the np column, if any) plus one entry
in the table of each other column; in a VEX table each column is the
table of that pp value.  VEX entries are marked allowed under VEX unless
they lead to a group (whose members say so themselves), and VEX-only when
the legacy map has no instruction at that opcode and prefix.

Usage: gen-inat-tables.py INPUT OUTPUT
"""

import sys

# The attribute word (include/tovix/x86/inat.h).
PFX_KINDS = {
    'opsize': 1, 'rep': 2, 'repne': 3, 'lock': 4, 'cs': 5, 'ds': 6, 'es': 7,
    'fs': 8, 'gs': 9, 'ss': 10, 'adsize': 11, 'rex': 12, 'vex2': 13, 'vex3': 14,
}
ESC_OFFS = 4
GRP_OFFS = 6
GRP_MAX = 31
IMM_OFFS = 11
IMM_KINDS = {'ib': 1, 'iw': 2, 'id': 3, 'iq': 4, 'ap': 5, 'iz': 6, 'iv': 7}
MODRM = 1 << 14
FORCE64 = 1 << 15
SCNDIMM = 1 << 16
MOFFSET = 1 << 17
VARIANT = 1 << 18
VEXOK = 1 << 19
VEXONLY = 1 << 20
FLAGS = {'m': MODRM, 'f64': FORCE64, 'ib2': SCNDIMM, 'mo': MOFFSET, 'v': VEXOK, 'vo': VEXONLY}

COLUMNS = {'np': 0, '66': 1, 'f3': 2, 'f2': 3}
ESCAPES = {'0f': 1, '0f38': 2, '0f3a': 3}
VEX_MAPS = {'vex1': 1, 'vex2': 2, 'vex3': 3}


class DataError(Exception):
    pass


class Table:
    def __init__(self, name, kind, size):
        self.name = name
        self.kind = kind  # 'primary', 'escape', 'group' or 'vex'
        self.size = size
        # By column (None: all prefixes): opcode -> attribute.
        self.plain = {}
        self.columns = {c: {} for c in range(4)}


def parse_attrs(text, groups, where):
    attr = 0
    imm = None
    pending_group = []
    for tok in text.split():
        if tok in IMM_KINDS:
            if imm is not None:
                raise DataError(f'{where}: two immediate kinds')
            imm = IMM_KINDS[tok]
            attr |= imm << IMM_OFFS
        elif tok in FLAGS:
            attr |= FLAGS[tok]
        elif tok.startswith('esc='):
            esc = int(tok[4:])
            if not 1 <= esc <= 3:
                raise DataError(f'{where}: bad escape {tok}')
            attr |= esc << ESC_OFFS
        elif tok.startswith('pfx='):
            kind = PFX_KINDS.get(tok[4:])
            if kind is None:
                raise DataError(f'{where}: unknown prefix kind {tok}')
            attr |= kind
        elif tok.startswith('grp='):
            pending_group.append(tok[4:])
        else:
            raise DataError(f'{where}: unknown attribute {tok!r}')
    if (attr & SCNDIMM) and imm is None:
        raise DataError(f'{where}: ib2 without a first immediate')
    return attr, pending_group


def parse_range(text, size, where):
    lo, _, hi = text.partition('-')
    try:
        a = int(lo, 16)
        b = int(hi, 16) if hi else a
    except ValueError:
        raise DataError(f'{where}: bad opcode {text!r}') from None
    if not 0 <= a <= b < size:
        raise DataError(f'{where}: opcode {text!r} out of range')
    return range(a, b + 1)


def parse(path):
    tables = {}
    order = []
    group_refs = []  # (table, column or None, opcode, group name, where)
    cur = None
    with open(path, encoding='utf-8') as f:
        for lineno, raw in enumerate(f, 1):
            where = f'{path}:{lineno}'
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            words = line.split(None, 1)
            if words[0] == 'table':
                name = words[1].strip() if len(words) > 1 else ''
                if name in tables:
                    raise DataError(f'{where}: table {name} twice')
                if name == 'primary':
                    cur = Table(name, 'primary', 256)
                elif name in ESCAPES:
                    cur = Table(name, 'escape', 256)
                elif name in VEX_MAPS:
                    cur = Table(name, 'vex', 256)
                elif name.startswith('grp') and len(name) > 3:
                    cur = Table(name, 'group', 8)
                else:
                    raise DataError(f'{where}: unknown table {name!r}')
                tables[name] = cur
                order.append(name)
                continue
            if cur is None:
                raise DataError(f'{where}: entry before any table')
            ops = parse_range(words[0], cur.size, where)
            rest = words[1] if len(words) > 1 else ''
            if ':' in rest:
                if cur.kind == 'primary':
                    raise DataError(f'{where}: the primary table has no prefix columns')
                seen = set()
                for part in rest.split('|'):
                    col, sep, attrs = part.partition(':')
                    col = col.strip()
                    if not sep or col not in COLUMNS or col in seen:
                        raise DataError(f'{where}: bad column {part.strip()!r}')
                    seen.add(col)
                    attr, grps = parse_attrs(attrs, tables, where)
                    c = COLUMNS[col]
                    for op in ops:
                        if op in cur.columns[c] or op in cur.plain:
                            raise DataError(f'{where}: opcode {op:02x} twice')
                        cur.columns[c][op] = attr
                        for g in grps:
                            group_refs.append((cur, c, op, g, where))
            else:
                if cur.kind == 'vex':
                    raise DataError(f'{where}: VEX entries are written by pp column')
                attr, grps = parse_attrs(rest, tables, where)
                for op in ops:
                    if op in cur.plain or any(op in cur.columns[c] for c in range(4)):
                        raise DataError(f'{where}: opcode {op:02x} twice')
                    cur.plain[op] = attr
                    for g in grps:
                        group_refs.append((cur, None, op, g, where))

    # Groups are numbered in the order they appear.
    group_ids = {}
    for name in order:
        if tables[name].kind == 'group':
            group_ids[name[3:]] = len(group_ids) + 1
    if len(group_ids) > GRP_MAX:
        raise DataError(f'{path}: more than {GRP_MAX} groups')
    for table, col, op, g, where in group_refs:
        gid = group_ids.get(g)
        if gid is None:
            raise DataError(f'{where}: no table grp{g}')
        if table.kind == 'group':
            raise DataError(f'{where}: a group member cannot be a group')
        entries = table.plain if col is None else table.columns[col]
        entries[op] |= gid << GRP_OFFS
    for name in ('primary', '0f', '0f38', '0f3a'):
        if name not in tables:
            raise DataError(f'{path}: no table {name}')
    return tables, order, group_ids


def legacy_defined(table, op, col):
    """Whether a legacy map has an instruction at op under prefix column col."""
    if table is None:
        return False
    return op in table.plain or op in table.columns[col]


def build(tables, group_ids):
    """Returns the arrays: {c identifier: list of values}, and the four index
    structures (lists of identifiers or None)."""
    arrays = {}

    def emit(ident, size, entries):
        arr = [0] * size
        for op, attr in entries.items():
            arr[op] = attr
        arrays[ident] = arr
        return ident

    def variant_tables(table, prefix):
        """Plain table and the columns' tables of an escape or group table."""
        plain = dict(table.plain)
        for op, attr in table.columns[0].items():
            plain[op] = attr
        for c in range(1, 4):
            for op in table.columns[c]:
                plain[op] = plain.get(op, 0)
        for c in range(4):
            for op in table.columns[c]:
                plain[op] |= VARIANT
        out = [emit(prefix, table.size, plain), None, None, None]
        for c in range(1, 4):
            if table.columns[c]:
                out[c] = emit(f'{prefix}_{c}', table.size, table.columns[c])
        return out

    primary = tables['primary']
    emit('primary', 256, primary.plain)

    escapes = [[None] * 4 for _ in range(4)]
    for name, esc in ESCAPES.items():
        escapes[esc] = variant_tables(tables[name], f'escape_{esc}')

    groups = [[None] * 4 for _ in range(GRP_MAX + 1)]
    for g, gid in group_ids.items():
        groups[gid] = variant_tables(tables['grp' + g], f'group_{gid}')

    avx = [[None] * 4 for _ in range(32)]
    legacy_of = {1: tables['0f'], 2: tables['0f38'], 3: tables['0f3a']}
    for name, m in VEX_MAPS.items():
        table = tables.get(name)
        if table is None:
            continue
        for c in range(4):
            entries = {}
            for op, attr in table.columns[c].items():
                if not attr & (0x1f << GRP_OFFS):
                    attr |= VEXOK
                    if not legacy_defined(legacy_of[m], op, c):
                        attr |= VEXONLY
                entries[op] = attr
            if entries:
                avx[m][c] = emit(f'avx_{m}_{c}', 256, entries)
    return arrays, escapes, groups, avx


def write(out_path, src_name, arrays, escapes, groups, avx):
    lines = [
        f'// Generated by tools/gen-inat-tables.py from {src_name}: do not edit.',
        '#include <tovix/x86/inat.h>',
        '',
        'namespace {',
        '',
    ]

    def array_text(ident, values):
        text = [f'constexpr insn_attr_t {ident}[{len(values)}] = {{']
        for i in range(0, len(values), 8):
            row = ', '.join(f'0x{v:06x}' for v in values[i:i + 8])
            text.append(f'    /* {i:02x} */ {row},')
        text.append('};')
        return text

    for ident, values in arrays.items():
        if ident == 'primary':
            continue
        lines += array_text('inat_' + ident, values)
        lines.append('')
    lines += ['} // namespace', '', 'extern "C" {', '']
    prim = array_text('inat_primary_table', arrays['primary'])
    prim[0] = 'const insn_attr_t inat_primary_table[256] = {'
    lines += prim
    lines.append('')

    def index(decl, rows):
        text = [decl + ' = {']
        for i, row in enumerate(rows):
            cells = ', '.join('inat_' + r if r else 'nullptr' for r in row)
            text.append(f'    /* {i:2} */ {{ {cells} }},')
        text.append('};')
        return text

    lines += index('const insn_attr_t *const inat_escape_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1]', escapes)
    lines.append('')
    lines += index('const insn_attr_t *const inat_group_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1]', groups)
    lines.append('')
    lines += index('const insn_attr_t *const inat_avx_tables[32][4]', avx)
    lines += ['', '} // extern "C"', '']
    with open(out_path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines))


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        tables, _order, group_ids = parse(argv[1])
        arrays, escapes, groups, avx = build(tables, group_ids)
    except (DataError, OSError) as e:
        print(f'gen-inat-tables: {e}', file=sys.stderr)
        return 1
    src_name = 'arch/x86/lib/' + argv[1].rsplit('/', 1)[-1]
    write(argv[2], src_name, arrays, escapes, groups, avx)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
