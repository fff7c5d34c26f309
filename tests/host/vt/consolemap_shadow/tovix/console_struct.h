// The host build of the console maps sees this record in place of the
// console core's: the maps read a console's number and its map cell and
// nothing else, and the core's record brings the 32-bit terminal layouts
// with it, which a 64-bit host program cannot hold.
#pragma once

struct uni_pagedir;

constexpr int MAX_NR_CONSOLES = 63;

struct vc_data {
    unsigned short vc_num;
    struct uni_pagedir *vc_uni_pagedir;
    struct uni_pagedir **vc_uni_pagedir_loc;
};

struct vc {
    struct vc_data *d;
};

extern "C" {
extern struct vc vc_cons[MAX_NR_CONSOLES];
extern int fg_console;
}
