// The frame buffer core against test frame buffers: the registered table
// and its limit, firmware frame buffers giving way, the events a listener
// sees for each change, the var, pan and colour-map rules, /proc/fb and
// the primary-display test.
//
// Every case leaves the table as it found it; the boot's own frame
// buffers (fb0 once the firmware one registers) are only looked at.
#include <initializer_list>

#include <tovix/console.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/binfmts.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/namei.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/pci.h>
#include <tovix/slab.h>
#include <tovix/splice.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "../capture.h"
#include "../fs/path_ops.h"
#include "tbl.h"
#include "tfb.h"

namespace {

// Physical ranges no real device uses: the firmware-replacement cases
// must never meet the boot's own frame buffer.
constexpr u64 TEST_APERTURE = 0xE8000000ull;
constexpr u64 TEST_APERTURE_SIZE = 0x100000ull;

struct fb_info *make_tfb(ktest *t, const char *id, uint32_t flags = 0, uint64_t base = 0, uint64_t size = 0)
{
    struct tfb_options o;
    o.xres = 64;
    o.yres = 32;
    o.bits_per_pixel = 8;
    o.xres_virtual = 64;
    o.yres_virtual = 64;
    o.flags = flags;
    o.id = id;
    o.aperture_base = base;
    o.aperture_size = size;
    o.xpanstep = 1;
    o.ypanstep = 2;
    o.ywrapstep = 4;
    struct fb_info *info = tfb_create(&o);
    if (IS_ERR(info)) {
        ktest_fail(t, __FILE__, __LINE__, "tfb_create(%s): %ld", id, PTR_ERR(info));
        return nullptr;
    }
    return info;
}

bool registered(const struct fb_info *info, int node)
{
    return node >= 0 && node < FB_MAX && READ_ONCE(registered_fb[node]) == info;
}

// A reference held like an open file's, so a frame buffer the core
// unregisters on its own stays readable until the case lets go.
struct held_ref {
    struct fb_info *info;
    explicit held_ref(struct fb_info *i) : info(i) { atomic_inc(&info->count); }
    ~held_ref()
    {
        if (atomic_dec_and_test(&info->count))
            info->fbops->fb_destroy(info);
    }
};

// ---- A listener that records the events of one frame buffer.

struct seen_event {
    unsigned long event;
    long data; // blank level, mode xres, or -1
};

struct recorder {
    struct notifier_block nb;
    struct fb_info *watch;
    seen_event seen[32];
    unsigned n;
    int unbind_answer;
    struct fb_blit_caps want; // what FB_EV_GET_REQ asks for
};

recorder *active_recorder;
DEFINE_MUTEX(recorder_lock);

int record_event(struct notifier_block *, unsigned long event, void *data)
{
    auto *ev = static_cast<struct fb_event *>(data);
    mutex_lock(&recorder_lock);
    recorder *r = active_recorder;
    int answer = 0;
    if (r && (ev->info == r->watch || !r->watch)) {
        if (!r->watch && event == FB_EV_REGISTERED)
            r->watch = ev->info;
        long value = -1;
        switch (event) {
        case FB_EV_BLANK:
        case FB_EV_EARLY_BLANK:
        case FB_EV_EARLY_BLANK_REVERT:
            value = *static_cast<int *>(ev->data);
            break;
        case FB_EV_MODE_CHANGE:
        case FB_EV_MODE_CHANGE_ALL:
        case FB_EV_MODE_DELETE:
            value = static_cast<struct fb_videomode *>(ev->data)->yres;
            break;
        case FB_EV_GET_REQ:
            *static_cast<struct fb_blit_caps *>(ev->data) = r->want;
            break;
        case FB_EV_UNBIND:
            answer = r->unbind_answer;
            break;
        default:
            break;
        }
        if (r->n < 32)
            r->seen[r->n++] = {event, value};
    }
    mutex_unlock(&recorder_lock);
    return answer;
}

class listening {
public:
    explicit listening(recorder &r) : r_(r)
    {
        memset(&r_, 0, sizeof(r_));
        r_.nb.notifier_call = record_event;
        mutex_lock(&recorder_lock);
        active_recorder = &r_;
        mutex_unlock(&recorder_lock);
        fb_register_client(&r_.nb);
    }
    ~listening()
    {
        fb_unregister_client(&r_.nb);
        mutex_lock(&recorder_lock);
        active_recorder = nullptr;
        mutex_unlock(&recorder_lock);
    }
    void clear()
    {
        mutex_lock(&recorder_lock);
        r_.n = 0;
        mutex_unlock(&recorder_lock);
    }

private:
    recorder &r_;
};

void expect_events(ktest *t, recorder &r, std::initializer_list<seen_event> want, int line)
{
    mutex_lock(&recorder_lock);
    unsigned n = r.n;
    seen_event got[32];
    memcpy(got, r.seen, sizeof(got));
    mutex_unlock(&recorder_lock);
    if (n != want.size()) {
        ktest_fail(t, __FILE__, line, "%u events, expected %u (first %lu)", n, (unsigned)want.size(),
                   n ? got[0].event : 0ul);
        return;
    }
    unsigned i = 0;
    for (const seen_event &w : want) {
        if (got[i].event != w.event || (w.data != -1 && got[i].data != w.data))
            ktest_fail(t, __FILE__, line, "event %u: %lu/%ld, expected %lu/%ld", i, got[i].event, got[i].data,
                       w.event, w.data);
        i++;
    }
}

// A var change as FBIO_SET_VAR makes it.
int user_set_var(struct fb_info *info, struct fb_var_screeninfo *var)
{
    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        return -ENODEV;
    }
    info->flags |= FBF_USER_EVENT;
    int ret = fb_set_var(info, var);
    info->flags &= ~FBF_USER_EVENT;
    unlock_fb_info(info);
    console_unlock();
    return ret;
}

int locked_set_var(struct fb_info *info, struct fb_var_screeninfo *var)
{
    console_lock();
    lock_fb_info(info);
    int ret = fb_set_var(info, var);
    unlock_fb_info(info);
    console_unlock();
    return ret;
}

bool has_mode(struct fb_info *info, u32 xres, u32 yres)
{
    struct fb_modelist *m;
    list_for_each_entry(m, &info->modelist, list) {
        if (m->mode.xres == xres && m->mode.yres == yres)
            return true;
    }
    return false;
}

// ---- Cases.

void table_limit_and_slot_reuse(ktest *t)
{
    int before = num_registered_fb;
    struct fb_info *made[FB_MAX] = {};
    int n = 0;
    while (num_registered_fb < FB_MAX && n < FB_MAX) {
        made[n] = make_tfb(t, "fbc-fill");
        if (!made[n])
            break;
        n++;
    }
    KT_EXPECT_EQ(t, num_registered_fb, FB_MAX);

    struct tfb_options o;
    o.xres = 64;
    o.yres = 32;
    o.bits_per_pixel = 8;
    struct fb_info *extra = tfb_create(&o);
    KT_EXPECT_EQ(t, IS_ERR(extra) ? PTR_ERR(extra) : 0, -ENXIO);
    if (!IS_ERR(extra))
        tfb_destroy(extra);

    // The lowest free slot goes to the next registration.
    if (n >= 3) {
        int freed = made[n / 2]->node;
        KT_EXPECT_EQ(t, tfb_destroy(made[n / 2]), 0);
        KT_EXPECT(t, registered_fb[freed] == nullptr);
        made[n / 2] = make_tfb(t, "fbc-again");
        if (made[n / 2])
            KT_EXPECT_EQ(t, made[n / 2]->node, freed);
    }
    for (int i = 0; i < n; i++) {
        if (made[i])
            tfb_destroy(made[i]);
    }
    KT_EXPECT_EQ(t, num_registered_fb, before);
}

void foreign_byte_order_refused(ktest *t)
{
    int before = num_registered_fb;
    struct tfb_options o;
    o.xres = 64;
    o.yres = 32;
    o.bits_per_pixel = 8;
    o.info_flags = FBF_FOREIGN_ENDIAN;
    o.id = "fbc-foreign";
    ktest_util::capture log;
    struct fb_info *info = tfb_create(&o);
    const char *text = log.finish();
    KT_EXPECT_EQ(t, IS_ERR(info) ? PTR_ERR(info) : 0, -ENOSYS);
    KT_EXPECT(t, strstr(text, "fbc-foreign: enable CONFIG_FB_BIG_ENDIAN to support this framebuffer"));
    KT_EXPECT_EQ(t, num_registered_fb, before);
    if (!IS_ERR(info))
        tfb_destroy(info);
}

void firmware_gives_way_to_overlap(ktest *t)
{
    const u64 B = TEST_APERTURE, S = TEST_APERTURE_SIZE;
    // The old range is [B, B+S); a new one replaces it when it starts at
    // B or covers B strictly inside it.
    struct {
        u64 base, size;
        bool replaced;
    } cases[] = {
        {B, S, true},
        {B, 0x1000, true},
        {B - 0x1000, 0x2000, true},
        {B - 0x1000, 0x1000, false}, // ends where the old one starts
        {B + 0x1000, 0x1000, false}, // starts inside: only the old start counts
        {B + S, 0x1000, false},
    };
    for (auto &c : cases) {
        struct fb_info *old = make_tfb(t, "fbc-old", TFB_FIRMWARE, B, S);
        if (!old)
            return;
        held_ref keep(old);
        int old_node = old->node;
        struct fb_info *fresh;
        {
            ktest_util::capture log;
            fresh = make_tfb(t, "fbc-new", TFB_FIRMWARE, c.base, c.size);
            const char *text = log.finish();
            bool said = strstr(text, "fb: switching to fbc-new from fbc-old") != nullptr;
            KT_EXPECT_EQ(t, said, c.replaced);
        }
        KT_EXPECT_EQ(t, registered(old, old_node), !c.replaced);
        if (c.replaced)
            KT_EXPECT(t, old->dev == nullptr);
        if (fresh)
            tfb_destroy(fresh);
        if (registered(old, old_node))
            tfb_destroy(old);
    }

    // The boot's firmware frame buffer, when there is one, offers the
    // range a real driver of its device would claim.
    for (int i = 0; i < FB_MAX; i++) {
        struct fb_info *fw = registered_fb[i];
        if (!fw || !(fw->flags & FBF_FIRMWARE) || tfb_is_tfb(fw))
            continue;
        KT_EXPECT(t, fw->apertures && fw->apertures->count == 1);
        if (fw->apertures && fw->apertures->count) {
            KT_EXPECT_EQ(t, fw->apertures->ranges[0].base, fw->fix.smem_start);
            KT_EXPECT(t, fw->apertures->ranges[0].size >= fw->fix.smem_len);
        }
    }

    // A frame buffer that is not the firmware's stays whatever overlaps it.
    struct fb_info *real = make_tfb(t, "fbc-real", 0, B, S);
    struct fb_info *fresh = make_tfb(t, "fbc-new", TFB_FIRMWARE, B, S);
    if (real)
        KT_EXPECT(t, registered(real, real->node));
    tfb_destroy(fresh);
    tfb_destroy(real);
}

void vga_window_gives_way_to_primary(ktest *t)
{
    struct fb_info *old = make_tfb(t, "fbc-vga", TFB_FIRMWARE, 0xA0000, 0x10000);
    if (!old)
        return;
    held_ref keep(old);
    int node = old->node;
    auto *elsewhere = static_cast<struct apertures_struct *>(
        kzalloc(sizeof(struct apertures_struct) + sizeof(struct aperture), GFP_KERNEL_CTX));
    elsewhere->count = 1;
    elsewhere->ranges[0] = {TEST_APERTURE, TEST_APERTURE_SIZE};

    KT_EXPECT_EQ(t, remove_conflicting_framebuffers(elsewhere, "fbc-other", false), 0);
    KT_EXPECT(t, registered(old, node));
    KT_EXPECT_EQ(t, remove_conflicting_framebuffers(elsewhere, "fbc-primary", true), 0);
    KT_EXPECT(t, !registered(old, node));
    kfree(elsewhere);
    if (registered(old, node))
        tfb_destroy(old);
}

void events_of_each_change(ktest *t)
{
    recorder r;
    listening l(r);
    struct tfb_options o;
    o.xres = 64;
    o.yres = 32;
    o.bits_per_pixel = 8;
    o.yres_virtual = 64;
    o.id = "fbc-events";
    struct fb_info *info = tfb_create(&o);
    if (IS_ERR(info)) {
        ktest_fail(t, __FILE__, __LINE__, "tfb_create: %ld", PTR_ERR(info));
        return;
    }
    r.watch = info;
    expect_events(t, r, {{FB_EV_REGISTERED, -1}}, __LINE__);

    // A user request announces the new mode; the same request from the
    // kernel changes the mode silently; FB_ACT_ALL names all consoles.
    struct fb_var_screeninfo var = info->var;
    var.yres = 48;
    l.clear();
    KT_EXPECT_EQ(t, user_set_var(info, &var), 0);
    KT_EXPECT_EQ(t, info->var.yres, 48);
    expect_events(t, r, {{FB_EV_MODE_CHANGE, 48}}, __LINE__);
    var = info->var;
    var.yres = 40;
    l.clear();
    KT_EXPECT_EQ(t, locked_set_var(info, &var), 0);
    expect_events(t, r, {}, __LINE__);
    var = info->var;
    var.yres = 32;
    var.activate = FB_ACT_ALL;
    l.clear();
    KT_EXPECT_EQ(t, user_set_var(info, &var), 0);
    expect_events(t, r, {{FB_EV_MODE_CHANGE_ALL, 32}}, __LINE__);
    KT_EXPECT_EQ(t, info->flags & FBF_USER_EVENT, 0);

    // Blanking: the early event, the driver, then the outcome.  Levels
    // past 4 reach everybody as 4.
    struct {
        int level, driver_result, delivered;
    } blanks[] = {{1, 0, 1}, {7, 0, 4}, {2, -EIO, 2}};
    for (auto &b : blanks) {
        tfb_set_blank_result(info, b.driver_result);
        l.clear();
        console_lock();
        int ret = fb_blank(info, b.level);
        console_unlock();
        KT_EXPECT_EQ(t, ret, b.driver_result);
        if (b.driver_result)
            expect_events(t, r, {{FB_EV_EARLY_BLANK, b.delivered}, {FB_EV_EARLY_BLANK_REVERT, b.delivered}},
                          __LINE__);
        else
            expect_events(t, r, {{FB_EV_EARLY_BLANK, b.delivered}, {FB_EV_BLANK, b.delivered}}, __LINE__);
    }
    tfb_set_blank_result(info, 0);
    // Listeners that follow blanking (the console) are left unblanked.
    console_lock();
    KT_EXPECT_EQ(t, fb_blank(info, FB_BLANK_UNBLANK), 0);
    console_unlock();

    l.clear();
    console_lock();
    lock_fb_info(info);
    fb_set_suspend(info, 1);
    KT_EXPECT_EQ(t, info->state, FBINFO_STATE_SUSPENDED);
    fb_set_suspend(info, 0);
    KT_EXPECT_EQ(t, info->state, FBINFO_STATE_RUNNING);
    unlock_fb_info(info);
    console_unlock();
    expect_events(t, r, {{FB_EV_SUSPEND, -1}, {FB_EV_RESUME, -1}}, __LINE__);

    // A listener that refuses the unbind keeps the frame buffer.
    int node = info->node;
    r.unbind_answer = 1;
    l.clear();
    KT_EXPECT_EQ(t, unregister_framebuffer(info), -EINVAL);
    KT_EXPECT(t, registered(info, node));
    expect_events(t, r, {{FB_EV_UNBIND, -1}}, __LINE__);
    r.unbind_answer = 0;
    l.clear();
    held_ref keep(info);
    KT_EXPECT_EQ(t, tfb_destroy(info), 0);
    KT_EXPECT(t, !registered(info, node));
    expect_events(t, r, {{FB_EV_UNBIND, -1}, {FB_EV_UNREGISTERED, -1}}, __LINE__);
}

void set_var_rules(ktest *t)
{
    struct fb_info *info = make_tfb(t, "fbc-var");
    if (!info)
        return;

    // Unchanged and not forced: nothing reaches the driver.
    tfb_clear_calls(info);
    struct fb_var_screeninfo var = info->var;
    KT_EXPECT_EQ(t, user_set_var(info, &var), 0);
    KT_EXPECT_EQ(t, tfb_count(info, TFB_OP_CHECK_VAR), 0);
    var.activate = FB_ACT_FORCE;
    KT_EXPECT_EQ(t, user_set_var(info, &var), 0);
    KT_EXPECT_EQ(t, tfb_count(info, TFB_OP_CHECK_VAR), 1);
    KT_EXPECT_EQ(t, tfb_count(info, TFB_OP_SET_PAR), 1);

    // A test request gives the driver's adjusted var and applies nothing.
    tfb_clear_calls(info);
    var = info->var;
    var.bits_per_pixel = 16;
    var.yres_virtual = 32; // twice the bytes per line in the same memory
    var.red = var.green = var.blue = {0, 0, 0};
    var.activate = FB_ACT_TEST;
    KT_EXPECT_EQ(t, user_set_var(info, &var), 0);
    KT_EXPECT_EQ(t, var.red.offset, 11);
    KT_EXPECT_EQ(t, var.green.length, 6);
    KT_EXPECT_EQ(t, info->var.bits_per_pixel, 8);
    KT_EXPECT_EQ(t, tfb_count(info, TFB_OP_SET_PAR), 0);

    // What the driver refuses comes back as its error, the var kept.
    struct {
        u32 xres, yres, xres_virtual, bpp, rotate;
    } refused[] = {{0, 32, 64, 8, 0}, {64, 32, 32, 8, 0}, {64, 32, 64, 7, 0},
                   {64, 32, 64, 33, 0}, {64, 32, 64, 8, 4}, {4096, 4096, 4096, 32, 0}};
    for (auto &c : refused) {
        var = info->var;
        var.xres = c.xres;
        var.yres = c.yres;
        var.xres_virtual = c.xres_virtual;
        var.yres_virtual = c.yres > 64 ? c.yres : 64;
        var.bits_per_pixel = c.bpp;
        var.rotate = c.rotate;
        KT_EXPECT_EQ(t, user_set_var(info, &var), -EINVAL);
        KT_EXPECT_EQ(t, info->var.xres, 64);
        KT_EXPECT_EQ(t, info->var.bits_per_pixel, 8);
    }

    // The mode in use cannot be deleted; another one of the list can.
    var = info->var;
    var.activate = FB_ACT_INV_MODE;
    KT_EXPECT_EQ(t, user_set_var(info, &var), -EINVAL);
    var = info->var;
    var.yres = 48;
    KT_EXPECT_EQ(t, user_set_var(info, &var), 0);
    struct fb_var_screeninfo old = var;
    old.yres = 32;
    KT_EXPECT(t, has_mode(info, 64, 32) && has_mode(info, 64, 48));
    old.activate = FB_ACT_INV_MODE;
    KT_EXPECT_EQ(t, user_set_var(info, &old), 0);
    KT_EXPECT(t, !has_mode(info, 64, 32) && has_mode(info, 64, 48));
    tfb_destroy(info);

    // Without fb_check_var the request is answered with the current var.
    struct tfb_options o;
    o.xres = 64;
    o.yres = 32;
    o.bits_per_pixel = 8;
    o.flags = TFB_NO_CHECK_VAR;
    info = tfb_create(&o);
    if (IS_ERR(info))
        return;
    var = info->var;
    var.xres = 12345;
    var.bits_per_pixel = 3;
    KT_EXPECT_EQ(t, user_set_var(info, &var), 0);
    KT_EXPECT_EQ(t, memcmp(&var, &info->var, sizeof(var)), 0);
    tfb_destroy(info);
}

void caps_requested_by_listeners(ktest *t)
{
    recorder r;
    listening l(r);
    struct tfb_options o;
    o.xres = 64;
    o.yres = 32;
    o.bits_per_pixel = 8;
    o.flags = TFB_GET_CAPS;
    o.caps_x = 1u << 7; // glyph width 8
    o.caps_y = 1u << 15; // glyph height 16
    o.caps_len = 256;
    struct fb_info *info = tfb_create(&o);
    if (IS_ERR(info))
        return;
    r.watch = info;
    struct {
        u32 x, y, len;
        int result;
    } cases[] = {
        {1u << 7, 1u << 15, 256, 0},
        {0, 0, 0, 0},
        {1u << 5, 1u << 15, 256, -EINVAL}, // width 6 the driver lacks
        {1u << 7, 1u << 7, 256, -EINVAL},
        {1u << 7, 1u << 15, 512, -EINVAL},
    };
    for (auto &c : cases) {
        r.want = {c.x, c.y, c.len, 0};
        struct fb_var_screeninfo var = info->var;
        var.activate = FB_ACT_FORCE;
        KT_EXPECT_EQ(t, user_set_var(info, &var), c.result);
    }
    tfb_destroy(info);
}

void pan_rules(ktest *t)
{
    // 64x32 visible in 64x64 virtual; steps x 1, y 2, wrap 4.
    struct fb_info *info = make_tfb(t, "fbc-pan");
    if (!info)
        return;
    struct {
        u32 xoffset, yoffset, vmode;
        int result;
    } cases[] = {
        {0, 0, 0, 0},
        {0, 32, 0, 0},
        {0, 34, 0, -EINVAL}, // past the end
        {0, 3, 0, -EINVAL},  // not a multiple of the pan step
        {0, 60, FB_VM_YWRAP, 0}, // wrapping reaches the whole height
        {0, 6, FB_VM_YWRAP, -EINVAL},
        {0, 68, FB_VM_YWRAP, -EINVAL},
        {1, 0, 0, -EINVAL}, // no horizontal room
    };
    for (auto &c : cases) {
        struct fb_var_screeninfo var = info->var;
        var.xoffset = c.xoffset;
        var.yoffset = c.yoffset;
        var.vmode = c.vmode;
        console_lock();
        int ret = fb_pan_display(info, &var);
        console_unlock();
        KT_EXPECT_EQ(t, ret, c.result);
        if (!ret) {
            KT_EXPECT_EQ(t, info->var.yoffset, c.yoffset);
            KT_EXPECT_EQ(t, info->var.vmode & FB_VM_YWRAP, c.vmode & FB_VM_YWRAP);
        }
    }
    tfb_destroy(info);

    // Offsets 0 need no steps, but a driver that can pan.
    struct {
        uint32_t flags;
        int result;
    } origins[] = {{0, 0}, {TFB_NO_PAN, -EINVAL}};
    for (auto &c : origins) {
        struct tfb_options o;
        o.xres = 64;
        o.yres = 32;
        o.bits_per_pixel = 8;
        o.flags = c.flags;
        info = tfb_create(&o);
        if (IS_ERR(info))
            return;
        struct fb_var_screeninfo var = info->var;
        console_lock();
        KT_EXPECT_EQ(t, fb_pan_display(info, &var), c.result);
        console_unlock();
        tfb_destroy(info);
    }
}

void colour_map_loading(ktest *t)
{
    struct fb_info *info = make_tfb(t, "fbc-cmap");
    if (!info)
        return;
    // The driver refuses register 256: the loop stops there, the result
    // is still 0 and the map is recorded.
    struct fb_cmap map = {};
    KT_EXPECT_EQ(t, fb_alloc_cmap(&map, 10, 0), 0);
    map.start = 250;
    for (u32 i = 0; i < 10; i++)
        map.red[i] = (u16)(0x100 + i);
    struct fb_cmap saved = info->cmap;
    struct fb_cmap own = {};
    KT_EXPECT_EQ(t, fb_alloc_cmap(&own, 256, 0), 0);
    // Only the first 16 entries come from a palette.
    KT_EXPECT_EQ(t, own.blue[15], 0xffff);
    KT_EXPECT_EQ(t, own.green[6], 0x5555);
    own.red[249] = 0x4242;
    tfb_clear_calls(info);
    lock_fb_info(info);
    info->cmap = own;
    KT_EXPECT_EQ(t, fb_set_cmap(&map, info), 0);
    KT_EXPECT_EQ(t, info->cmap.red[255], 0x105);
    KT_EXPECT_EQ(t, info->cmap.red[249], 0x4242);
    map.start = 0x80000000u;
    KT_EXPECT_EQ(t, fb_set_cmap(&map, info), -EINVAL);
    info->cmap = saved;
    unlock_fb_info(info);
    KT_EXPECT_EQ(t, tfb_count(info, TFB_OP_SETCOLREG), 7);
    fb_dealloc_cmap(&own);
    fb_dealloc_cmap(&map);
    tfb_destroy(info);
}

char *read_whole(const char *name)
{
    struct file *f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return nullptr;
    constexpr size_t cap = 4096;
    char *text = static_cast<char *>(kzalloc(cap, GFP_KERNEL_CTX));
    size_t at = 0;
    while (text && at + 1 < cap) {
        int n = kernel_read(f, (loff_t)at, text + at, (unsigned long)(cap - 1 - at));
        if (n <= 0)
            break;
        at += (size_t)n;
    }
    filp_close(f, nullptr);
    return text;
}

void proc_fb_lists_the_table(ktest *t)
{
    using namespace path_ops;
    kernel_ds_scope ds;
    const char *dir = "/fbcore_proc";
    do_mkdir(dir);
    static char page[4096];
    memset(page, 0, sizeof(page));
    long rc = path_ops::do_mount("proc", dir, "proc", 0, page);
    KT_EXPECT_EQ(t, rc, 0);
    if (rc) {
        do_rmdir(dir);
        return;
    }
    struct fb_info *info = make_tfb(t, "fbc-proc");
    char line[32];
    if (info) {
        snprintf(line, sizeof(line), "%d fbc-proc\n", info->node);
        char *text = read_whole("/fbcore_proc/fb");
        KT_EXPECT(t, text && strstr(text, line));
        // Every registered frame buffer has its line, in slot order.
        int lines = 0;
        for (const char *p = text; p && *p; p++)
            lines += *p == '\n';
        KT_EXPECT_EQ(t, lines, num_registered_fb);
        kfree(text);
        tfb_destroy(info);
        text = read_whole("/fbcore_proc/fb");
        KT_EXPECT(t, text && !strstr(text, line));
        kfree(text);
    }
    do_umount(dir);
    do_rmdir(dir);
}

// An open file outlives the registration: its requests fail, and the
// driver's fb_destroy waits for the last reference.
void open_file_outlives_registration(ktest *t)
{
    struct fb_info *info = make_tfb(t, "fbc-open");
    if (!info)
        return;
    char node[40];
    snprintf(node, sizeof(node), "/dev/fbcore-fb%d", info->node);
    sys_mkdir("/dev", 0755);
    long r = sys_mknod(node, S_IFCHR | 0600, new_encode_dev(MKDEV(FB_MAJOR, (unsigned)info->node)));
    KT_EXPECT(t, r == 0 || r == -EEXIST);
    struct file *file = filp_open(node, O_RDWR, 0);
    if (IS_ERR(file)) {
        ktest_fail(t, __FILE__, __LINE__, "open %s: %ld", node, PTR_ERR(file));
        sys_unlink(node);
        tfb_destroy(info);
        return;
    }
    KT_EXPECT_EQ(t, tfb_count(info, TFB_OP_OPEN), 1);
    char buf[16];
    KT_EXPECT_EQ(t, kernel_read(file, 0, buf, sizeof(buf)), (int)sizeof(buf));

    held_ref keep(info);
    KT_EXPECT_EQ(t, tfb_destroy(info), 0);
    KT_EXPECT_EQ(t, atomic_read(&info->count), 2); // the file's and ours
    KT_EXPECT_EQ(t, kernel_read(file, 0, buf, sizeof(buf)), -ENODEV);
    struct fb_var_screeninfo var;
    {
        path_ops::kernel_ds_scope ds;
        KT_EXPECT_EQ(t, vfs_ioctl(file, FBIO_GET_VAR, reinterpret_cast<unsigned long>(&var)), -ENODEV);
    }
    filp_close(file, nullptr);
    flush_delayed_fput();
    KT_EXPECT_EQ(t, tfb_count(info, TFB_OP_RELEASE), 1);
    KT_EXPECT_EQ(t, atomic_read(&info->count), 1);
    sys_unlink(node);
}

void allocation_and_default_curve(ktest *t)
{
    // The private area starts a word past the record; without one, none.
    struct fb_info *info = framebuffer_alloc(16, nullptr);
    KT_EXPECT(t, info && info->par == reinterpret_cast<char *>(info) + sizeof(*info) + sizeof(long));
    if (!info)
        return;
    KT_EXPECT_EQ(t, fb_is_primary_device(info), 0);
    fb_bl_default_curve(info, 3, 10, 250);
    struct {
        int level;
        u8 value;
    } levels[] = {{0, 3}, {1, 10}, {7, 10}, {8, 12}, {9, 14}, {67, 130}, {126, 248}, {127, 250}};
    for (auto &l : levels)
        KT_EXPECT_EQ(t, info->bl_curve[l.level], l.value);
    framebuffer_release(info);
    framebuffer_release(nullptr);
    info = framebuffer_alloc(0, nullptr);
    KT_EXPECT(t, info && info->par == nullptr);
    framebuffer_release(info);
}

// Without a driver's own "video=" entry the global mode string is handed
// out as a copy; an option string starting "off" keeps the driver off.
void options_fall_back_to_the_global_mode(ktest *t)
{
    char *saved = fb_mode_option;
    struct {
        const char *global;
        int result;
        const char *option;
    } cases[] = {{nullptr, 0, nullptr}, {"640x480-16@60", 0, "640x480-16@60"}, {"off", 1, "off"}};
    for (auto &c : cases) {
        fb_mode_option = const_cast<char *>(c.global);
        char *option = reinterpret_cast<char *>(1);
        KT_EXPECT_EQ(t, fb_get_options("fbc-none", &option), c.result);
        if (c.option) {
            KT_EXPECT(t, option && option != c.global && !strcmp(option, c.option));
            kfree(option);
        } else {
            KT_EXPECT(t, option == nullptr);
        }
        // Asked for no option string, the global one is not looked at.
        KT_EXPECT_EQ(t, fb_get_options("fbc-none", nullptr), 0);
    }
    fb_mode_option = saved;
}

long write_whole(const char *name, const char *text, size_t len)
{
    struct file *f = filp_open(name, O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    long r = kernel_write(f, text, len, 0);
    filp_close(f, nullptr);
    return r;
}

// The brightness curve file of a frame buffer coupled with a backlight:
// 16 lines of eight levels, written back only whole and well formed.
void brightness_curve_file(ktest *t)
{
    using namespace path_ops;
    kernel_ds_scope ds;
    const char *dir = "/fbcore_sys";
    do_mkdir(dir);
    static char page[4096];
    memset(page, 0, sizeof(page));
    long rc = path_ops::do_mount("sysfs", dir, "sysfs", 0, page);
    KT_EXPECT_EQ(t, rc, 0);
    struct fb_info *info = rc ? nullptr : make_tfb(t, "fbc-curve");
    tbl_options bo;
    bo.name = "fbc-curve";
    bo.max_brightness = 255;
    struct backlight_device *bd = info ? tbl_create(&bo) : nullptr;
    if (IS_ERR(bd)) {
        ktest_fail(t, __FILE__, __LINE__, "tbl_create: %ld", PTR_ERR(bd));
        bd = nullptr;
    }
    if (info && bd) {
        char file[64];
        snprintf(file, sizeof(file), "%s/class/graphics/fb%d/bl_curve", dir, info->node);
        // Uncoupled: no curve to read or write.
        char line[32];
        struct file *f = filp_open(file, O_RDONLY, 0);
        KT_EXPECT(t, !IS_ERR(f));
        if (!IS_ERR(f)) {
            KT_EXPECT_EQ(t, kernel_read(f, 0, line, sizeof(line)), -ENODEV);
            filp_close(f, nullptr);
        }
        KT_EXPECT_EQ(t, write_whole(file, "00", 2), -ENODEV);
        info->bl_dev = bd;
        fb_bl_default_curve(info, 0, 16, 136);
        char *text = read_whole(file);
        KT_EXPECT(t, text && strlen(text) == 384);
        if (text) {
            KT_EXPECT(t, !strncmp(text, "00 10 10 10 10 10 10 10\n11 12 13 14 15 16 17 18\n", 48));
            KT_EXPECT(t, !strcmp(text + 360, "81 82 83 84 85 86 87 88\n"));
            // Written back with one level changed, it is taken whole.
            text[0] = 'f';
            KT_EXPECT_EQ(t, write_whole(file, text, 384), 384);
            KT_EXPECT_EQ(t, info->bl_curve[0], 0xf0);
            struct {
                size_t len;
                int at; // a character made bad, or -1
            } bad[] = {{383, -1}, {385, -1}, {384, 3}, {384, 24 * 15 + 21}};
            for (auto &b : bad) {
                char copy[400];
                memcpy(copy, text, 384);
                copy[384] = '\n';
                if (b.at >= 0)
                    copy[b.at] = 'z';
                KT_EXPECT_EQ(t, write_whole(file, copy, b.len), -EINVAL);
            }
            KT_EXPECT_EQ(t, info->bl_curve[0], 0xf0);
            KT_EXPECT_EQ(t, info->bl_curve[127], 0x88);
            kfree(text);
        }
        info->bl_dev = nullptr;
    }
    if (bd)
        tbl_destroy(bd);
    if (info)
        tfb_destroy(info);
    if (!rc)
        do_umount(dir);
    do_rmdir(dir);
}

void primary_display(ktest *t)
{

    // The machine's VGA is the boot display; the host bridge is not.
    struct pci_dev *vga = pci_get_class(0x030000, nullptr);
    struct pci_dev *bridge = pci_get_class(0x060000, nullptr);
    struct {
        struct pci_dev *dev;
        int primary;
    } cases[] = {{vga, 1}, {bridge, 0}};
    for (auto &c : cases) {
        if (!c.dev) {
            ktest_fail(t, __FILE__, __LINE__, "no PCI device of the expected class");
            continue;
        }
        struct fb_info *info = framebuffer_alloc(0, &c.dev->dev);
        if (info)
            KT_EXPECT_EQ(t, fb_is_primary_device(info), c.primary);
        framebuffer_release(info);
    }
    if (vga)
        pci_dev_put(vga);
    if (bridge)
        pci_dev_put(bridge);
}

} // namespace

KTEST_SUITE(fb_core, KTEST_CASE(table_limit_and_slot_reuse), KTEST_CASE(foreign_byte_order_refused),
            KTEST_CASE(firmware_gives_way_to_overlap),
            KTEST_CASE(vga_window_gives_way_to_primary), KTEST_CASE(events_of_each_change),
            KTEST_CASE(set_var_rules), KTEST_CASE(caps_requested_by_listeners), KTEST_CASE(pan_rules),
            KTEST_CASE(colour_map_loading), KTEST_CASE(proc_fb_lists_the_table), KTEST_CASE(open_file_outlives_registration),
            KTEST_CASE(allocation_and_default_curve),
            KTEST_CASE(options_fall_back_to_the_global_mode), KTEST_CASE(brightness_curve_file),
            KTEST_CASE(primary_display));
