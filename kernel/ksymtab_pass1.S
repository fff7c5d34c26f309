/*
 * Empty export tables for the first link of the image: the module tool
 * writes the real, sorted tables from the image's objects, and the second
 * link takes them in.  They lie in read-only data, after all text.
 */
    .section .rodata.ksymtab, "a"
    .balign 4
    .irp tab, __ksymtab, __ksymtab_gpl, __ksymtab_gpl_future, __ksymtab_unused, __ksymtab_unused_gpl, __kcrctab, __kcrctab_gpl, __kcrctab_gpl_future, __kcrctab_unused, __kcrctab_unused_gpl
    .globl __start_\tab, __stop_\tab
__start_\tab:
__stop_\tab:
    .endr
