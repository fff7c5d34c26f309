// The two console display drivers of the PC: the VGA text console and the
// dummy console.
//
// `vga_con` drives an adapter left in a character mode by the firmware
// (MDA, CGA, EGA, VGA): the adapter draws the cells itself from video
// memory, so the driver only moves the displayed window, programs the
// cursor, the character generator, the palette and the blanking.  Its
// start-up hands over to `dummy_con` when the boot record shows no text
// mode or the text memory does not answer.  `dummy_con` draws nothing and
// keeps the consoles' buffers alive with no display at all.
//
// Every slot runs under console_lock; the VGA driver's register sequences
// also take its own spinlock with interrupts disabled, since the cursor is
// moved from the kernel-message path.
#pragma once

#include <tovix/types.h>

struct consw;

extern "C" {
extern const struct consw vga_con;
extern const struct consw dummy_con;

// 1 when "nomodeset" was given: graphics drivers then leave the adapter in
// text mode.
int vgacon_text_force(void);
}

// The adapter classes the boot record's codes name (`vga_video_type`).
enum vga_video_type : u8 {
    VGATYPE_NONE = 0,
    VGATYPE_MDA = 0x10,
    VGATYPE_CGA = 0x11,
    VGATYPE_EGA_MONO = 0x20,
    VGATYPE_EGA_COLOR = 0x21,
    VGATYPE_VGA_COLOR = 0x22,
};
