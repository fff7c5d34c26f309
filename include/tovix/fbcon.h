// What the rest of the kernel sees of the frame-buffer console.
//
// The console follows the frame buffers through the frame-buffer notifier
// chain, so the core needs no call into it except the one check below,
// which must run before a user's mode request changes anything.
#pragma once

#include <tovix/consw.h>

struct fb_info;
struct fb_var_screeninfo;

extern "C" {

// The console display driver that draws virtual consoles on frame buffers.
extern const struct consw fb_con;

// Called by the frame-buffer core, under console_lock and the frame
// buffer's lock, before a user-space mode request (FBIO_SET_VAR) is
// applied: -EINVAL when the visible size of var (columns and rows swapped
// by the rotation in effect) cannot hold one glyph of a text-mode console
// mapped to info; 0 otherwise (also when no console uses info).
int fbcon_modechange_possible(struct fb_info *info, struct fb_var_screeninfo *var);

} // extern "C"
