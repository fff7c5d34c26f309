// Stand-in until the drawing owner's header arrives: only what tfb calls.
#pragma once

struct fb_info;
struct fb_fillrect;
struct fb_copyarea;
struct fb_image;

extern "C" {
void cfb_fillrect(struct fb_info *info, const struct fb_fillrect *rect);
void cfb_copyarea(struct fb_info *info, const struct fb_copyarea *area);
void cfb_imageblit(struct fb_info *info, const struct fb_image *image);
}
