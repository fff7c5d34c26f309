// Link-only stand-ins for the frame-buffer core and drawing, until their
// code is merged.  None of them does the real work: tests that need it
// fail here.
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/slab.h>

extern "C" {
struct fb_info *registered_fb[FB_MAX];                                    // SCAFFOLD
int num_registered_fb;                                                    // SCAFFOLD
int fb_register_client(struct notifier_block *) { return 0; }             // SCAFFOLD
int fb_unregister_client(struct notifier_block *) { return 0; }           // SCAFFOLD
int register_framebuffer(struct fb_info *) { return -ENOSYS; }            // SCAFFOLD
int fb_blank(struct fb_info *, int) { return -ENOSYS; }                   // SCAFFOLD
int fb_notifier_call_chain(unsigned long, void *) { return 0; }           // SCAFFOLD
int unregister_framebuffer(struct fb_info *) { return -ENOSYS; }          // SCAFFOLD
struct fb_info *framebuffer_alloc(size_t size, struct device *)           // SCAFFOLD
{                                                                         // SCAFFOLD
    auto *info = static_cast<struct fb_info *>(kzalloc(sizeof(struct fb_info) + sizeof(long) + size, GFP_KERNEL_CTX)); // SCAFFOLD
    if (info && size)                                                     // SCAFFOLD
        info->par = reinterpret_cast<char *>(info) + sizeof(struct fb_info) + sizeof(long); // SCAFFOLD
    return info;                                                          // SCAFFOLD
}                                                                         // SCAFFOLD
void framebuffer_release(struct fb_info *info)                            // SCAFFOLD
{                                                                         // SCAFFOLD
    if (info)                                                             // SCAFFOLD
        kfree(info->apertures);                                           // SCAFFOLD
    kfree(info);                                                          // SCAFFOLD
}                                                                         // SCAFFOLD
int fb_alloc_cmap(struct fb_cmap *, int, int) { return -ENOMEM; }         // SCAFFOLD
void fb_dealloc_cmap(struct fb_cmap *) {}                                 // SCAFFOLD
void cfb_fillrect(struct fb_info *, const struct fb_fillrect *) {}        // SCAFFOLD
void cfb_copyarea(struct fb_info *, const struct fb_copyarea *) {}        // SCAFFOLD
void cfb_imageblit(struct fb_info *, const struct fb_image *) {}          // SCAFFOLD
}
