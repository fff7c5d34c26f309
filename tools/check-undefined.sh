#!/bin/sh
# Fails when the kernel's objects need a symbol that neither they, libgcc
# nor the compression libraries linked with them (each --lib ARCHIVE)
# provide: nothing of a C library may creep into the image.  What those
# libraries need in turn the link itself checks: it has no C library.
# Usage: check-undefined.sh [--lib ARCHIVE]... OBJECT...
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: > "$tmp/libs"
while [ "$1" = "--lib" ]; do
    nm -g --defined-only "$2" 2>/dev/null | awk 'NF==3 {print $3}' >> "$tmp/libs"
    shift 2
done
nm -g --defined-only "$@" 2>/dev/null | awk 'NF==3 {print $3}' | cat - "$tmp/libs" | sort -u > "$tmp/defined"
nm -u "$@" 2>/dev/null | awk '$1=="U" {print $2}' | sort -u > "$tmp/undef"
libgcc=$(gcc -m32 -print-libgcc-file-name)
nm -g --defined-only "$libgcc" 2>/dev/null | awk 'NF==3 {print $3}' | sort -u > "$tmp/libgcc"
# Symbols the linker script defines, and the bounds of the export tables
# the module tool writes for the second link.
cat > "$tmp/script" <<'SYMS'
_text
_stext
_etext
_sdata
_edata
__bss_start
__bss_stop
__nosave_begin
__nosave_end
_end
__brk_base
__brk_limit
__init_begin
__init_end
__setup_start
__setup_end
__start_pci_fixups_early
__end_pci_fixups_early
__start_pci_fixups_header
__end_pci_fixups_header
__start_pci_fixups_final
__end_pci_fixups_final
__start_pci_fixups_enable
__end_pci_fixups_enable
__start_pci_fixups_resume
__end_pci_fixups_resume
__start_pci_fixups_resume_early
__end_pci_fixups_resume_early
__start_pci_fixups_suspend
__end_pci_fixups_suspend
__start___param
__stop___param
__initcall_start
__initcall0_start
__initcall1_start
__initcall2_start
__initcall3_start
__initcall4_start
__initcall5_start
__initcall6_start
__initcall7_start
__initcall_end
__security_initcall_start
__security_initcall_end
__con_initcall_start
__con_initcall_end
__ktest_suites_start
__ktest_suites_end
__x86_cpu_dev_start
__x86_cpu_dev_end
__start_rodata
__end_rodata
__per_cpu_start
__per_cpu_end
_GLOBAL_OFFSET_TABLE_
_sinittext
_einittext
__start___ex_table
__stop___ex_table
kallsyms_addresses
kallsyms_num_syms
kallsyms_markers
kallsyms_token_index
kallsyms_names
kallsyms_token_table
__lock_text_start
__sched_text_start
__sched_text_end
__kprobes_text_start
__kprobes_text_end
__entry_text_start
__entry_text_end
__start_kprobe_blacklist
__stop_kprobe_blacklist
__lock_text_end
__start___bug_table
__stop___bug_table
__alt_instructions
__alt_instructions_end
__smp_locks
__smp_locks_end
__start___jump_table
__stop___jump_table
__start___verbose
__stop___verbose
__start___ksymtab
__stop___ksymtab
__start___ksymtab_gpl
__stop___ksymtab_gpl
__start___ksymtab_gpl_future
__stop___ksymtab_gpl_future
__start___ksymtab_unused
__stop___ksymtab_unused
__start___ksymtab_unused_gpl
__stop___ksymtab_unused_gpl
__start___kcrctab
__start___kcrctab_gpl
__start___kcrctab_gpl_future
__start___kcrctab_unused
__start___kcrctab_unused_gpl
SYMS
sort -u -o "$tmp/script" "$tmp/script"
missing=$(comm -23 "$tmp/undef" "$tmp/defined" | comm -23 - "$tmp/libgcc" | comm -23 - "$tmp/script")
if [ -n "$missing" ]; then
    echo "check-undefined: the image needs symbols nobody provides:" >&2
    echo "$missing" | sed 's/^/  /' >&2
    exit 1
fi
