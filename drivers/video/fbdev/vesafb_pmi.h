// The VESA driver's decisions that depend only on its options and the
// video BIOS's protected-mode interface table: no hardware, no kernel
// services, so the host tests run them on made-up tables.
#pragma once

#include <tovix/types.h>

// Driver state set by the option words.
struct vesafb_params {
    int ypan;        // 0 redraw, 1 pan, 2 pan with wrap-around
    int pmi_setpal;  // palette through the interface's routine
    int mtrr;        // memory type: 2 cached, 3 write-combining, 4 write-through
    u32 vram_total;  // MiB; 0: from the boot record
    u32 vram_remap;  // MiB; 0: twice the screen
};

inline constexpr vesafb_params vesafb_default_params = {0, 1, 0, 0, 0};

// Applies the comma-separated words of "video=vesafb:..." (the string is
// left as it is); unknown words are ignored.
void vesafb_parse_options(const char *options, vesafb_params *p);

// What the probe learnt about the protected-mode interface and scrolling.
struct vesafb_scroll {
    // In: the interface's real-mode segment (0 for none), its table
    // (null when not mapped), the screen's sizes.
    u16 pm_seg;
    const u16 *table;
    u32 size_remap;
    u32 line_length;
    u32 yres;
    // Out.
    bool table_read;       // the routines below were taken from the table
    u32 start_offset;      // byte offsets from the table: display start,
    u32 pal_offset;        //   palette
    u32 ports_offset;      //   port list (0: none); ends with 0xFFFF
    bool memory_requests;  // the table asks for memory: interface disabled
    u32 yres_virtual;
};

// Decides, in the probe's order: a segment below 0xC000 (or none) rules
// the interface out; otherwise, while panning or the palette routine is
// wanted, the table is read (a memory list rules it out); then panning
// stays only when the remapped memory holds more than one screen.
// Adjusts p->ypan and p->pmi_setpal.
void vesafb_setup_scrolling(vesafb_params *p, vesafb_scroll *s);

// The table's word at byte offset `off`.
inline u16 vesafb_pmi_word(const u16 *table, u32 off)
{
    const u8 *b = reinterpret_cast<const u8 *>(table) + off;
    return static_cast<u16>(b[0] | b[1] << 8);
}
