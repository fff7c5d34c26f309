// Console character maps: the four system-wide byte-to-Unicode
// translation tables, and the per-font Unicode-to-glyph maps that
// consoles share by reference, with their inverse tables for reading the
// screen back as text.
//
// Everything here runs under console_lock, which also serialises the
// drawing code that reads the maps.  The ioctl back ends take it
// themselves where noted below; the rest expect the caller to hold it.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

#ifndef __user
#define __user
#endif

struct vc_data;
struct unipair;

// Translation table numbers, as the escape parser's G0/G1 designators
// name them.
enum {
    LAT1_MAP = 0,  // Latin-1: identity
    GRAF_MAP = 1,  // VT100 special graphics
    IBMPC_MAP = 2, // IBM code page 437
    USER_MAP = 3,  // loadable; starts as direct font positions
};

constexpr unsigned int E_TABSZ = 256;       // entries of a translation table
constexpr unsigned int MAX_GLYPH = 512;     // largest font the maps cover
constexpr unsigned short UNI_DIRECT_BASE = 0xF000; // direct font range
constexpr unsigned short UNI_DIRECT_MASK = 0x01FF;

// A Unicode-to-glyph map: 32 blocks of 2048 code points, each 32 rows of
// 64 entries.  An entry is a glyph position, 0xFFFF for none.
struct uni_pagedir {
    u16 **uni_pgdir[32];
    unsigned long refcount;
    unsigned long sum; // sum of (glyph << 20) + code point over inserted pairs
    unsigned char *inverse_translations[4]; // glyph -> 8-bit code, per table
    u16 *inverse_trans_unicode;             // glyph -> code point
};

extern "C" {

// The four tables (system-wide) and, per console, the number of the table
// it last selected.
extern unsigned short translations[4][E_TABSZ];
extern unsigned char inv_translate[63];

unsigned short *set_translate(int m, struct vc_data *vc);
// Glyph for a code point: 0..511, or -1 (control, below U+0020),
// -2 (zero width), -3 (console has no map), -4 (not found).
int conv_uni_to_pc(struct vc_data *conp, long ucs);
// Code for a glyph read from the screen: a code point when use_unicode,
// else the byte in the console's current table.
u16 inverse_translate(const struct vc_data *conp, int glyph, int use_unicode);
u32 conv_8bit_to_uni(unsigned char c);
int conv_uni_to_8bit(u32 uni);

// Ioctl back ends; each takes console_lock itself (user copies are made
// outside it), except con_clear_unimap, whose caller holds it.
int con_set_trans_old(unsigned char __user *arg);
int con_get_trans_old(unsigned char __user *arg);
int con_set_trans_new(unsigned short __user *arg);
int con_get_trans_new(unsigned short __user *arg);
int con_clear_unimap(struct vc_data *vc);
int con_set_unimap(struct vc_data *vc, unsigned short ct, struct unipair __user *list);
int con_get_unimap(struct vc_data *vc, unsigned short ct, unsigned short __user *uct,
                   struct unipair __user *list);

// Console life cycle and display drivers; console_lock held.
int con_set_default_unimap(struct vc_data *vc);
void con_free_unimap(struct vc_data *vc);
int con_copy_unimap(struct vc_data *dst_vc, struct vc_data *src_vc);
// Start-up: the default map for every allocated console without one.
int console_map_init(void);

} // extern "C"
