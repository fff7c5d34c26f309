// STAND-IN written by vtsel with the two user records its code reads, until
// the owner's header replaces it (the owner's copy wins at merge).
#pragma once

#include <tovix/types.h>

struct unipair {
    unsigned short unicode;
    unsigned short fontpos;
};
static_assert(sizeof(struct unipair) == 4);

// The selection request of TTY_CONSOLE_CONTROL's sub-command 2, read from
// the byte after the sub-command.
struct tioct_selection {
    unsigned short xs, ys, xe, ye;
    unsigned short sel_mode;
};
static_assert(sizeof(struct tioct_selection) == 10);

constexpr int TTY_CONSOLE_CONTROL = 0x541C;
constexpr int CONSCTL_SET_SELECTION = 2;
constexpr int CONSCTL_PASTE_SELECTION = 3;
constexpr int CONSCTL_LOAD_WORD_CLASSES = 5;
