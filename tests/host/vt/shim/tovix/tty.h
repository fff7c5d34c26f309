// Host stand-in for the terminal core's header: its record layouts are
// fixed for the 32-bit target (and asserted so), which a 64-bit host test
// cannot include.  Only the members the console write path touches.
#pragma once

#include <tovix/types.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/termbits.h>

struct tty_struct;

struct tty_port {
    struct tty_struct *tty;
    int count;
};

struct tty_struct {
    unsigned long stopped : 1;
    void *driver_data;
};
