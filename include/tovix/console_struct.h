// Virtual consoles: the per-console record and the console table.  (The
// keyboard's view only, until the console core's header replaces it.)
#pragma once

#include <tovix/tty.h>
#include <tovix/workqueue.h>

constexpr int MAX_NR_CONSOLES = 63;

struct vc_data {
    struct tty_port port;  // its tty: the attached terminal or NULL
    unsigned short vc_num; // 0..62
};

struct vc {
    struct vc_data *d;
    struct work_struct SAK_work;
};

extern "C" {
extern struct vc vc_cons[MAX_NR_CONSOLES];
extern int fg_console;
extern int last_console;
}
