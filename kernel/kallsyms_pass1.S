/*
 * An empty symbol table for the first link of the image: the real table is
 * generated from that link's symbols and linked in the second.  Text comes
 * before read-only data, so no text address moves between the two.
 */
    .section .rodata.kallsyms, "a"
    .balign 4
    .globl kallsyms_addresses, kallsyms_num_syms, kallsyms_markers
    .globl kallsyms_token_index, kallsyms_names, kallsyms_token_table
kallsyms_addresses:
kallsyms_num_syms:
    .long 0
kallsyms_markers:
kallsyms_token_index:
kallsyms_names:
kallsyms_token_table:
    .long 0
