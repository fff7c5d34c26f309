/*
 * The last `ld -r` of a module image: the export marks (read by the module
 * tool already) and what the loader has no use for stay out.
 */
SECTIONS
{
    /DISCARD/ : { *(.discard.*) *(.note.GNU-stack) *(.comment) *(.eh_frame) }
}
