/*
 * The image's own note: the kernel release it came with, which the C
 * library may compare against the ones it was built for.
 */
#include "vdso32.h"

    .section .note.Tovix, "a", @note
    .balign 4
    .long 2f - 1f               /* name size */
    .long 4f - 3f               /* descriptor size */
    .long 0                     /* type */
1:  .asciz "Tovix"
2:  .balign 4
3:  .long VDSO_RELEASE_CODE
4:  .balign 4

    .section .note.GNU-stack, "", @progbits
