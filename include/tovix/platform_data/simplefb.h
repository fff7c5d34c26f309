// A boot frame buffer described by geometry and a named pixel format, as
// the platform code hands it to the "simple-framebuffer" driver.  The
// memory range is the device's first memory resource, not part of this
// record.
#pragma once

#include <tovix/types.h>

// One channel of a pixel: bit offset and length (a zero length is absent).
struct simplefb_channel {
    u8 offset;
    u8 length;
};

// A pixel format the simple driver knows, by name.
struct simplefb_format {
    const char *name;
    u32 bits_per_pixel;
    struct simplefb_channel red;
    struct simplefb_channel green;
    struct simplefb_channel blue;
    struct simplefb_channel transp;
    u32 fourcc;
};

constexpr u32 simplefb_fourcc(char a, char b, char c, char d)
{
    return static_cast<u32>(static_cast<u8>(a)) | static_cast<u32>(static_cast<u8>(b)) << 8 |
           static_cast<u32>(static_cast<u8>(c)) << 16 | static_cast<u32>(static_cast<u8>(d)) << 24;
}

// Every format, in the order the platform code tries them: the first whose
// channels equal the boot record's wins, so the formats without
// transparency come before the ones with it.
inline constexpr struct simplefb_format simplefb_formats[] = {
    {"r5g6b5", 16, {11, 5}, {5, 6}, {0, 5}, {0, 0}, simplefb_fourcc('R', 'G', '1', '6')},
    {"x1r5g5b5", 16, {10, 5}, {5, 5}, {0, 5}, {0, 0}, simplefb_fourcc('X', 'R', '1', '5')},
    {"a1r5g5b5", 16, {10, 5}, {5, 5}, {0, 5}, {15, 1}, simplefb_fourcc('A', 'R', '1', '5')},
    {"r8g8b8", 24, {16, 8}, {8, 8}, {0, 8}, {0, 0}, simplefb_fourcc('R', 'G', '2', '4')},
    {"x8r8g8b8", 32, {16, 8}, {8, 8}, {0, 8}, {0, 0}, simplefb_fourcc('X', 'R', '2', '4')},
    {"a8r8g8b8", 32, {16, 8}, {8, 8}, {0, 8}, {24, 8}, simplefb_fourcc('A', 'R', '2', '4')},
    {"a8b8g8r8", 32, {0, 8}, {8, 8}, {16, 8}, {24, 8}, simplefb_fourcc('A', 'B', '2', '4')},
    {"x2r10g10b10", 32, {20, 10}, {10, 10}, {0, 10}, {0, 0}, simplefb_fourcc('X', 'R', '3', '0')},
    {"a2r10g10b10", 32, {20, 10}, {10, 10}, {0, 10}, {30, 2}, simplefb_fourcc('A', 'R', '3', '0')},
};

constexpr unsigned int simplefb_format_count = sizeof(simplefb_formats) / sizeof(simplefb_formats[0]);

// Platform data of a "simple-framebuffer" device.
struct simplefb_platform_data {
    u32 width;
    u32 height;
    u32 stride;         // bytes per line
    const char *format; // a name of simplefb_formats
};

// The table's entry called `name`, or null.
const struct simplefb_format *simplefb_find_format(const char *name);
