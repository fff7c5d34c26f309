// The VESA driver's options and its reading of the protected-mode
// interface table, on made-up tables: panning, wrap-around and the palette
// routine kept or ruled out, and the virtual height that results.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/video/fbdev/vesafb_pmi.h"

namespace {

TEST(VesafbOptions, Words)
{
    struct row {
        const char *options;
        vesafb_params want;
    };
    const row rows[] = {
        {"", {0, 1, 0, 0, 0}},
        {"ypan", {1, 1, 0, 0, 0}},
        {"ywrap,vgapal", {2, 0, 0, 0, 0}},
        {"ywrap,redraw", {0, 1, 0, 0, 0}},
        {"vgapal,pmipal", {0, 1, 0, 0, 0}},
        {"mtrr:3", {0, 1, 3, 0, 0}},
        {"mtrr:3,nomtrr", {0, 1, 0, 0, 0}},
        {"mtrr:0x4", {0, 1, 4, 0, 0}},
        {"vtotal:16,vremap:4", {0, 1, 0, 16, 4}},
        {"vtotal:010", {0, 1, 0, 8, 0}},
        // Unknown words and near-misses are ignored.
        {"ypanning,off,ywrap2,,mtrr,vremap:", {0, 1, 0, 0, 0}},
        {"bogus,ywrap", {2, 1, 0, 0, 0}},
    };
    for (const row &r : rows) {
        vesafb_params p = vesafb_default_params;
        vesafb_parse_options(r.options, &p);
        EXPECT_EQ(p.ypan, r.want.ypan) << r.options;
        EXPECT_EQ(p.pmi_setpal, r.want.pmi_setpal) << r.options;
        EXPECT_EQ(p.mtrr, r.want.mtrr) << r.options;
        EXPECT_EQ(p.vram_total, r.want.vram_total) << r.options;
        EXPECT_EQ(p.vram_remap, r.want.vram_remap) << r.options;
    }
    vesafb_params p = vesafb_default_params;
    vesafb_parse_options(nullptr, &p);
    EXPECT_EQ(p.pmi_setpal, 1);
}

// A table as a video BIOS lays it out: words 1-3 give the offsets of the
// display-start routine, the palette routine and the port list; the port
// list ends with 0xFFFF and the memory list follows it.
std::vector<u16> table(std::vector<u16> ports, std::vector<u16> memory)
{
    std::vector<u16> t = {0, 0x40, 0x80, 0, 0, 0, 0, 0};
    if (!ports.empty() || !memory.empty()) {
        t[3] = static_cast<u16>(t.size() * 2);
        t.insert(t.end(), ports.begin(), ports.end());
        t.push_back(0xffff);
        t.insert(t.end(), memory.begin(), memory.end());
        t.push_back(0xffff);
    }
    t.resize(t.size() + 0x60, 0x9090); // the routines' bodies
    return t;
}

struct scroll_case {
    const char *what;
    const char *options;
    u16 seg;
    bool with_table;
    std::vector<u16> ports, memory;
    u32 remap_screens; // remapped memory in screens
    // Results.
    int ypan, pmi_setpal;
    bool table_read, memory_requests;
    u32 yres_virtual;
};

TEST(VesafbScrolling, InterfaceTable)
{
    constexpr u32 yres = 768, line = 4096;
    const scroll_case cases[] = {
        {"ypan with the interface", "ypan", 0xc000, true, {0x3c0, 0x3d4}, {}, 2, 1, 1, true, false, 2 * yres},
        {"ywrap with the interface", "ywrap", 0xc000, true, {}, {}, 3, 2, 1, true, false, 3 * yres},
        {"ywrap without a port list", "ywrap", 0xc800, true, {}, {}, 2, 2, 1, true, false, 2 * yres},
        {"pmipal alone", "", 0xc000, true, {0x3c8}, {}, 2, 0, 1, true, false, yres},
        {"vgapal and ypan", "ypan,vgapal", 0xc000, true, {}, {}, 2, 1, 0, true, false, 2 * yres},
        {"memory requests rule it out", "ywrap", 0xc000, true, {0x3c0}, {0xa000, 0x0001}, 2, 0, 0, true, true,
         yres},
        {"segment below 0xC000", "ywrap", 0xbfff, true, {}, {}, 2, 0, 0, false, false, yres},
        {"no interface at all", "ypan,pmipal", 0, false, {}, {}, 2, 0, 0, false, false, yres},
        {"one screen of memory: redraw", "ywrap", 0xc000, true, {}, {}, 1, 0, 1, true, false, yres},
        {"redraw and vgapal: table unread", "redraw,vgapal", 0xc000, true, {}, {}, 2, 0, 0, false, false, yres},
    };
    for (const scroll_case &c : cases) {
        vesafb_params p = vesafb_default_params;
        vesafb_parse_options(c.options, &p);
        std::vector<u16> t = table(c.ports, c.memory);
        vesafb_scroll s = {};
        s.pm_seg = c.seg;
        s.table = c.with_table ? t.data() : nullptr;
        s.size_remap = c.remap_screens * yres * line;
        s.line_length = line;
        s.yres = yres;
        vesafb_setup_scrolling(&p, &s);
        EXPECT_EQ(p.ypan, c.ypan) << c.what;
        EXPECT_EQ(p.pmi_setpal, c.pmi_setpal) << c.what;
        EXPECT_EQ(s.table_read, c.table_read) << c.what;
        EXPECT_EQ(s.memory_requests, c.memory_requests) << c.what;
        EXPECT_EQ(s.yres_virtual, c.yres_virtual) << c.what;
        if (s.table_read) {
            EXPECT_EQ(s.start_offset, 0x40u) << c.what;
            EXPECT_EQ(s.pal_offset, 0x80u) << c.what;
            if (c.ports.empty() && c.memory.empty()) {
                EXPECT_EQ(s.ports_offset, 0u) << c.what;
            } else {
                // The ports as the driver lists them.
                std::vector<u16> listed;
                for (u32 off = s.ports_offset; vesafb_pmi_word(s.table, off) != 0xffff; off += 2)
                    listed.push_back(vesafb_pmi_word(s.table, off));
                EXPECT_EQ(listed, c.ports) << c.what;
            }
        }
    }
}

} // namespace
