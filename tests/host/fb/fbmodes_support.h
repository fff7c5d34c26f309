// Shared by the mode-code host tests: a frame buffer whose driver
// records each mode it is asked about and answers by a rule of the test's
// choosing.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <tovix/fb.h>

struct fbmodes_probe {
    struct fb_info info = {};
    struct fb_ops ops = {};
    std::vector<struct fb_var_screeninfo> asked;
    std::function<bool(const struct fb_var_screeninfo &)> accept = [](const struct fb_var_screeninfo &) {
        return true;
    };

    fbmodes_probe();
    fbmodes_probe(const fbmodes_probe &) = delete;
    fbmodes_probe &operator=(const fbmodes_probe &) = delete;
};

// Htotal and vtotal of a mode, as the timing formulas count them.
inline unsigned int fbmodes_htotal(const struct fb_videomode &m)
{
    return m.xres + m.left_margin + m.right_margin + m.hsync_len;
}
inline unsigned int fbmodes_vtotal(const struct fb_videomode &m)
{
    return m.yres + m.upper_margin + m.lower_margin + m.vsync_len;
}
