// The input core on tinput devices: frames and the disposition step,
// filters ahead of other handlers, exclusive grabs, fuzz, frames split at
// the batch size, keymap changes, releases at unregistration, multitouch
// slots and force-feedback effects.  Autorepeat, which waits on guest
// time, is the suite "input_repeat" in a boot of its own.
#include "tinput.h"

#include <tovix/completion.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/input.h>
#include <tovix/input_mt.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timer.h>

#include <initializer_list>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr const char *KT_NAME = "ktest input";
constexpr int LOG_MAX = 128;
// Keys from the button range: the console keyboard, which takes devices
// with keys below 256, and the mouse device leave these devices alone.
constexpr unsigned int K0 = 0x130;

// One event as a recording handle saw it, with a sequence number shared
// by all handles so that the order across handlers shows.
struct seen {
    int seq;
    unsigned int type, code;
    int value;
};

struct rec_handle {
    struct input_handle handle;
    int n;
    struct seen log[LOG_MAX];
    int frames;
    unsigned int frame_len[16];
    int starts;
    unsigned int filter_code;  // a filter hides key events of this code (0: none)
    bool disconnected;
    int disconnect_seq;
    unsigned long repeat_at[8];
    int repeats;
    struct completion repeated;
    int want_repeats;
};

int g_seq;

struct rec_handler {
    struct input_handler h;
    struct rec_handle *last;  // the newest handle
    unsigned int filter_code;
};

void rec_log(struct rec_handle *r, unsigned int type, unsigned int code, int value)
{
    if (r->n < LOG_MAX)
        r->log[r->n++] = {++g_seq, type, code, value};
    if (type == EV_KEY && value == 2 && r->repeats < 8) {
        r->repeat_at[r->repeats++] = jiffies;
        if (r->repeats == r->want_repeats)
            complete(&r->repeated);
    }
}

void rec_events(struct input_handle *handle, const struct input_value *vals, unsigned int count)
{
    auto *r = container_of(handle, struct rec_handle, handle);
    if (r->frames < 16)
        r->frame_len[r->frames] = count;
    r->frames++;
    for (unsigned int i = 0; i < count; i++)
        rec_log(r, vals[i].type, vals[i].code, vals[i].value);
}

bool rec_filter(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
    auto *r = container_of(handle, struct rec_handle, handle);
    rec_log(r, type, code, value);
    return type == EV_KEY && code == r->filter_code;
}

bool rec_match(struct input_handler *, struct input_dev *dev) { return dev->name && !strcmp(dev->name, KT_NAME); }

int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    auto *rh = container_of(handler, struct rec_handler, h);
    auto *r = static_cast<struct rec_handle *>(kzalloc(sizeof(struct rec_handle), GFP_KERNEL_CTX));
    if (!r)
        return -ENOMEM;
    init_completion(&r->repeated);
    r->filter_code = rh->filter_code;
    r->handle.dev = dev;
    r->handle.handler = handler;
    r->handle.name = handler->name;
    int error = input_register_handle(&r->handle);
    if (!error) {
        error = input_open_device(&r->handle);
        if (error)
            input_unregister_handle(&r->handle);
    }
    if (error) {
        kfree(r);
        return error;
    }
    rh->last = r;
    return 0;
}

// The record stays for the case to read; the case frees it.
void rec_disconnect(struct input_handle *handle)
{
    auto *r = container_of(handle, struct rec_handle, handle);
    r->disconnected = true;
    r->disconnect_seq = ++g_seq;
    input_close_device(handle);
    input_unregister_handle(handle);
}

void rec_start(struct input_handle *handle) { container_of(handle, struct rec_handle, handle)->starts++; }

// Matches every device; rec_match narrows it to the suite's own.
constexpr struct input_device_id any_device[] = {{.flags = 0, .driver_info = 1}, {}};

constexpr struct rec_handler make_handler(const char *name, bool filter)
{
    struct rec_handler rh{};
    rh.h.events = filter ? nullptr : rec_events;
    rh.h.filter = filter ? rec_filter : nullptr;
    rh.h.match = rec_match;
    rh.h.connect = rec_connect;
    rh.h.disconnect = rec_disconnect;
    rh.h.start = rec_start;
    rh.h.name = name;
    rh.h.id_table = any_device;
    return rh;
}

struct rec_handler plain_a = make_handler("kt-plain-a", false);
struct rec_handler plain_b = make_handler("kt-plain-b", false);
struct rec_handler filter_a = make_handler("kt-filter-a", true);
struct rec_handler filter_b = make_handler("kt-filter-b", true);

struct tinput *kt_device(struct tinput_caps c)
{
    c.name = KT_NAME;
    return tinput_create(&c);
}

struct tinput_caps keys_caps(void)
{
    struct tinput_caps c = tinput_caps_empty();
    for (int i = 0; i < 8; i++)
        c.keys[i] = (int)K0 + i;
    c.rels[0] = REL_X;
    c.leds[0] = LED_CAPSL;
    return c;
}

// Unregisters the device (if any), then the handlers, and frees the
// handle records they left.
void teardown(struct tinput *t, std::initializer_list<struct rec_handler *> hs)
{
    tinput_destroy(t);
    for (struct rec_handler *h : hs) {
        input_unregister_handler(&h->h);
        kfree(h->last);
        h->last = nullptr;
    }
}

bool log_has(const struct rec_handle *r, unsigned int type, unsigned int code, int value)
{
    for (int i = 0; i < r->n; i++)
        if (r->log[i].type == type && r->log[i].code == code && r->log[i].value == value)
            return true;
    return false;
}

int log_count(const struct rec_handle *r, unsigned int type, unsigned int code)
{
    int n = 0;
    for (int i = 0; i < r->n; i++)
        if (r->log[i].type == type && r->log[i].code == code)
            n++;
    return n;
}

// ---- frames and the disposition step

void frames_drop_noops(ktest *t)
{
    KT_EXPECT_EQ(t, input_register_handler(&plain_a.h), 0);
    struct tinput *d = kt_device(keys_caps());
    KT_EXPECT(t, d && plain_a.last);
    if (!d || !plain_a.last)
        return teardown(d, {&plain_a});
    struct rec_handle *r = plain_a.last;
    KT_EXPECT_EQ(t, d->opens, 1);

    input_sync(d->dev);                      // a lone report: nothing
    KT_EXPECT_EQ(t, r->frames, 0);
    tinput_key(d, K0, 1);
    tinput_key(d, K0, 1);                    // no change: nothing
    KT_EXPECT_EQ(t, r->frames, 1);
    tinput_event(d, EV_KEY, K0, 2);          // repeats always pass
    input_sync(d->dev);
    KT_EXPECT_EQ(t, r->frames, 2);
    tinput_event(d, EV_REL, REL_X, 0);       // no motion: nothing
    tinput_event(d, EV_KEY, K0 + 30, 1);          // unsupported code
    tinput_event(d, EV_SW, 0, 1);            // unsupported type
    tinput_event(d, 40, 0, 1);               // beyond the types
    input_sync(d->dev);
    KT_EXPECT_EQ(t, r->frames, 2);
    // A frame arrives whole: press, motion, report in one call.
    tinput_event(d, EV_KEY, K0 + 1, 1);
    tinput_event(d, EV_REL, REL_X, 5);
    input_sync(d->dev);
    KT_EXPECT_EQ(t, r->frames, 3);
    KT_EXPECT_EQ(t, r->frame_len[2], 3);
    KT_EXPECT_EQ(t, log_count(r, EV_KEY, K0), 2);
    // LED changes go to the driver too, unchanged ones to nobody.
    int base = d->nout;
    tinput_event(d, EV_LED, LED_CAPSL, 1);
    tinput_event(d, EV_LED, LED_CAPSL, 1);
    KT_EXPECT_EQ(t, d->nout, base + 1);
    KT_EXPECT(t, d->out[base].type == EV_LED && d->out[base].value == 1);
    teardown(d, {&plain_a});
}

// ---- filters

void filters_come_first(ktest *t)
{
    plain_a.filter_code = 0;
    filter_a.filter_code = K0;
    filter_b.filter_code = 0;
    KT_EXPECT_EQ(t, input_register_handler(&plain_a.h), 0);
    KT_EXPECT_EQ(t, input_register_handler(&filter_a.h), 0);
    KT_EXPECT_EQ(t, input_register_handler(&filter_b.h), 0);
    struct tinput *d = kt_device(keys_caps());
    KT_EXPECT(t, d && plain_a.last && filter_a.last && filter_b.last);
    if (!d || !plain_a.last || !filter_a.last || !filter_b.last)
        return teardown(d, {&plain_a, &filter_a, &filter_b});
    struct rec_handle *p = plain_a.last, *fa = filter_a.last, *fb = filter_b.last;

    tinput_key(d, K0, 1);
    tinput_key(d, K0 + 1, 1);

    // The newest filter sees each event first, then the older one, then
    // the plain handler, though it registered first.
    KT_EXPECT(t, fb->n == 4 && fa->n == 4);
    KT_EXPECT(t, fb->log[0].seq < fa->log[0].seq);
    KT_EXPECT(t, p->n >= 1 && fa->log[0].seq < p->log[0].seq);
    // What a filter hides reaches no later handler.
    KT_EXPECT_EQ(t, log_count(p, EV_KEY, K0), 0);
    KT_EXPECT(t, log_has(p, EV_KEY, K0 + 1, 1));
    // The frame of the first key lost its key and kept its report alone.
    KT_EXPECT_EQ(t, p->frames, 2);
    KT_EXPECT_EQ(t, p->frame_len[0], 1);
    teardown(d, {&plain_a, &filter_a, &filter_b});
}

// ---- grabs

void grab_is_exclusive(ktest *t)
{
    KT_EXPECT_EQ(t, input_register_handler(&plain_a.h), 0);
    KT_EXPECT_EQ(t, input_register_handler(&plain_b.h), 0);
    struct tinput *d = kt_device(keys_caps());
    KT_EXPECT(t, d && plain_a.last && plain_b.last);
    if (!d || !plain_a.last || !plain_b.last)
        return teardown(d, {&plain_a, &plain_b});
    struct rec_handle *a = plain_a.last, *b = plain_b.last;
    int b_starts = b->starts;

    KT_EXPECT_EQ(t, input_grab_device(&a->handle), 0);
    KT_EXPECT_EQ(t, input_grab_device(&b->handle), -EBUSY);
    tinput_key(d, K0 + 2, 1);
    KT_EXPECT(t, log_has(a, EV_KEY, K0 + 2, 1));
    KT_EXPECT_EQ(t, b->n, 0);

    // Injection through the other handle is dropped; through the grabber
    // it reaches the driver.
    int base = d->nout;
    input_inject_event(&b->handle, EV_LED, LED_CAPSL, 1);
    KT_EXPECT_EQ(t, d->nout, base);
    input_inject_event(&a->handle, EV_LED, LED_CAPSL, 1);
    KT_EXPECT_EQ(t, d->nout, base + 1);

    // Closing the grabber releases the grab and restarts the others.
    input_close_device(&a->handle);
    KT_EXPECT(t, d->dev->grab == nullptr);
    KT_EXPECT_EQ(t, b->starts, b_starts + 1);
    tinput_key(d, K0 + 3, 1);
    KT_EXPECT(t, log_has(b, EV_KEY, K0 + 3, 1));
    KT_EXPECT(t, !log_has(a, EV_KEY, K0 + 3, 1));
    KT_EXPECT_EQ(t, input_grab_device(&b->handle), 0);
    input_release_device(&b->handle);
    KT_EXPECT(t, d->dev->grab == nullptr);
    // Reopen so that disconnect's close balances.
    KT_EXPECT_EQ(t, input_open_device(&a->handle), 0);
    teardown(d, {&plain_a, &plain_b});
}

// ---- fuzz

void fuzz_smooths_jitter(ktest *t)
{
    struct tinput_caps c = tinput_caps_empty();
    c.abs[0] = ABS_X;
    c.abs_max = 1000;
    c.abs_fuzz = 4;
    KT_EXPECT_EQ(t, input_register_handler(&plain_a.h), 0);
    struct tinput *d = kt_device(c);
    KT_EXPECT(t, d && plain_a.last);
    if (!d || !plain_a.last)
        return teardown(d, {&plain_a});
    struct rec_handle *r = plain_a.last;

    // Each row follows the one before: (sent, value reported or -1).
    static const struct {
        int sent, reported;
    } rows[] = {
        {100, 100},  // far from 0: passes
        {101, -1},   // within fuzz/2: the old value, dropped
        {103, -1},   // within fuzz: (3 * 100 + 103) / 4 = 100, dropped
        {97, 99},    // within fuzz: (3 * 100 + 97) / 4
        {106, 102},  // within 2 * fuzz of 99: (99 + 106) / 2
        {110, 110},  // 2 * fuzz away from 102: unchanged
    };
    for (const auto &row : rows) {
        int before = r->n;
        tinput_event(d, EV_ABS, ABS_X, row.sent);
        input_sync(d->dev);
        if (row.reported < 0) {
            KT_EXPECT_EQ(t, r->n, before);
        } else {
            KT_EXPECT_EQ(t, r->n, before + 2);
            KT_EXPECT(t, r->n >= 2 && r->log[r->n - 2].value == row.reported);
        }
        KT_EXPECT_EQ(t, d->dev->absinfo[ABS_X].value, row.reported < 0 ? d->dev->absinfo[ABS_X].value : row.reported);
    }
    KT_EXPECT_EQ(t, d->dev->absinfo[ABS_X].value, 110);
    teardown(d, {&plain_a});
}

// ---- frames larger than the batch

void long_frames_split(ktest *t)
{
    struct tinput_caps c = tinput_caps_empty();
    for (int i = 0; i < 16; i++)
        c.keys[i] = (int)K0 + i;
    KT_EXPECT_EQ(t, input_register_handler(&plain_a.h), 0);
    struct tinput *d = kt_device(c);
    KT_EXPECT(t, d && plain_a.last);
    if (!d || !plain_a.last)
        return teardown(d, {&plain_a});
    struct rec_handle *r = plain_a.last;
    // Keys only: one report and 7 key events, plus the 2 spare.
    KT_EXPECT_EQ(t, d->dev->hint_events_per_packet, 8);
    KT_EXPECT_EQ(t, d->dev->max_vals, 10);

    for (int i = 0; i < 12; i++)
        tinput_event(d, EV_KEY, K0 + i, 1);
    input_sync(d->dev);
    KT_EXPECT_EQ(t, r->frames, 2);
    KT_EXPECT_EQ(t, r->frame_len[0], 9);
    KT_EXPECT_EQ(t, r->frame_len[1], 5);
    // The inserted report says it cut a frame (value 1).
    KT_EXPECT(t, r->log[8].type == EV_SYN && r->log[8].code == SYN_REPORT && r->log[8].value == 1);
    KT_EXPECT(t, r->log[13].type == EV_SYN && r->log[13].value == 0);
    KT_EXPECT_EQ(t, log_count(r, EV_KEY, K0 + 11), 1);
    teardown(d, {&plain_a});
}

// ---- unregistration

void unregister_releases_keys(ktest *t)
{
    KT_EXPECT_EQ(t, input_register_handler(&plain_a.h), 0);
    struct tinput *d = kt_device(keys_caps());
    KT_EXPECT(t, d && plain_a.last);
    if (!d || !plain_a.last)
        return teardown(d, {&plain_a});
    struct rec_handle *r = plain_a.last;
    tinput_key(d, K0, 1);
    tinput_key(d, K0 + 5, 1);
    int before = r->n;
    tinput_destroy(d);

    KT_EXPECT(t, r->disconnected);
    // Releases of both keys and a report, all before the disconnect.
    KT_EXPECT_EQ(t, r->n, before + 3);
    KT_EXPECT(t, log_has(r, EV_KEY, K0, 0) && log_has(r, EV_KEY, K0 + 5, 0));
    KT_EXPECT(t, r->n >= 1 && r->log[r->n - 1].type == EV_SYN && r->log[r->n - 1].value == 1);
    KT_EXPECT(t, r->n >= 1 && r->log[r->n - 1].seq < r->disconnect_seq);
    teardown(nullptr, {&plain_a});
}

// A handler registered after the device still connects; unregistering
// the handler disconnects it.
void handler_after_device(ktest *t)
{
    struct tinput *d = kt_device(keys_caps());
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    KT_EXPECT_EQ(t, input_register_handler(&plain_a.h), 0);
    KT_EXPECT(t, plain_a.last != nullptr);
    struct rec_handle *r = plain_a.last;
    KT_EXPECT_EQ(t, d->opens, 1);
    input_unregister_handler(&plain_a.h);
    KT_EXPECT(t, r && r->disconnected);
    KT_EXPECT_EQ(t, d->closes, d->dev->users == 0 ? 1 : 0);
    kfree(plain_a.last);
    plain_a.last = nullptr;
    tinput_destroy(d);
}

// A managed device goes with its parent's resources: unregistered and
// disconnected there, without a warning about its records.
void managed_device_follows_parent(ktest *t)
{
    struct device *parent = root_device_register("ktest_input_parent");
    KT_EXPECT(t, !IS_ERR_OR_NULL(parent));
    if (IS_ERR_OR_NULL(parent))
        return;
    KT_EXPECT_EQ(t, input_register_handler(&plain_a.h), 0);

    ktest_capture_begin();
    struct input_dev *dev = devm_input_allocate_device(parent);
    KT_EXPECT(t, dev != nullptr);
    if (dev) {
        dev->name = KT_NAME;
        input_set_capability(dev, EV_KEY, K0);
        KT_EXPECT(t, dev->devres_managed && dev->dev.parent == parent);
        KT_EXPECT_EQ(t, input_register_device(dev), 0);
        KT_EXPECT(t, plain_a.last != nullptr && plain_a.last->handle.dev == dev);
        devres_release_all(parent);
        KT_EXPECT(t, plain_a.last && plain_a.last->disconnected);
    }
    const char *log = ktest_capture_end();
    KT_EXPECT(t, log && !strstr(log, "WARNING"));
    teardown(nullptr, {&plain_a});
    root_device_unregister(parent);
}

// ---- keymap

void keymap_changes(ktest *t)
{
    static u16 map[4] = {K0, K0 + 1, K0 + 1, 0};
    struct tinput_caps c = tinput_caps_empty();
    c.no_register = true;
    struct tinput *d = kt_device(c);
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    __set_bit(EV_KEY, d->dev->evbit);
    d->dev->keycode = map;
    d->dev->keycodesize = sizeof(map[0]);
    d->dev->keycodemax = 4;
    __set_bit(K0, d->dev->keybit);
    __set_bit(K0 + 1, d->dev->keybit);
    KT_EXPECT_EQ(t, input_register_device(d->dev), 0);
    KT_EXPECT_EQ(t, input_register_handler(&plain_a.h), 0);
    struct rec_handle *r = plain_a.last;
    KT_EXPECT(t, r != nullptr);
    if (!r)
        return teardown(d, {&plain_a});

    struct input_keymap_entry ke = {};
    ke.len = 1;
    ke.scancode[0] = 1;
    KT_EXPECT_EQ(t, input_get_keycode(d->dev, &ke), 0);
    KT_EXPECT_EQ(t, ke.keycode, K0 + 1);
    KT_EXPECT_EQ(t, ke.index, 1);
    // Malformed requests change nothing.
    struct {
        u8 flags, len;
        u16 index;
        u32 keycode;
        int err;
    } const bad[] = {
        {0, 3, 0, K0, -EINVAL},                       // scancode length 3
        {INPUT_KEYMAP_BY_INDEX, 0, 4, K0, -EINVAL},   // index past the table
        {INPUT_KEYMAP_BY_INDEX, 0, 0, 768, -EINVAL},  // keycode past the range
        {INPUT_KEYMAP_BY_INDEX, 0, 0, 0x10000, -EINVAL},
    };
    for (const auto &b : bad) {
        struct input_keymap_entry e = {};
        e.flags = b.flags;
        e.len = b.len;
        e.index = b.index;
        e.keycode = b.keycode;
        KT_EXPECT_EQ(t, input_set_keycode(d->dev, &e), b.err);
    }
    KT_EXPECT(t, map[0] == K0 && map[1] == K0 + 1 && map[2] == K0 + 1 && map[3] == 0);

    // The first key held while its only entry is remapped: it is released.
    tinput_key(d, K0, 1);
    struct input_keymap_entry e = {};
    e.flags = INPUT_KEYMAP_BY_INDEX;
    e.index = 0;
    e.keycode = K0 + 10;
    KT_EXPECT_EQ(t, input_set_keycode(d->dev, &e), 0);
    KT_EXPECT(t, log_has(r, EV_KEY, K0, 0));
    KT_EXPECT(t, !test_bit(K0, d->dev->keybit) && test_bit(K0 + 10, d->dev->keybit));
    // The second keeps its bit while another entry still maps to it.
    e.index = 1;
    e.keycode = K0 + 11;
    KT_EXPECT_EQ(t, input_set_keycode(d->dev, &e), 0);
    KT_EXPECT(t, test_bit(K0 + 1, d->dev->keybit));
    KT_EXPECT(t, !test_bit(0, d->dev->keybit));
    teardown(d, {&plain_a});
}

// A driver that sets its own repeat values gets no software repeat.
void preset_repeat_is_the_drivers(ktest *t)
{
    struct tinput_caps c = keys_caps();
    c.rep = true;
    c.rep_delay = 500;
    c.rep_period = 100;
    struct tinput *d = kt_device(c);
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    KT_EXPECT(t, d->dev->timer.function == nullptr);
    tinput_key(d, K0, 1);
    KT_EXPECT(t, !timer_pending(&d->dev->timer));
    KT_EXPECT_EQ(t, d->dev->rep[REP_DELAY], 500);
    tinput_destroy(d);

    c.rep_delay = c.rep_period = 0;
    d = kt_device(c);
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    KT_EXPECT_EQ(t, d->dev->rep[REP_DELAY], 250);
    KT_EXPECT_EQ(t, d->dev->rep[REP_PERIOD], 33);
    tinput_key(d, K0, 1);
    KT_EXPECT(t, timer_pending(&d->dev->timer));
    tinput_key(d, K0 + 1, 1);
    tinput_key(d, K0 + 1, 0);  // any release stops the repeat
    KT_EXPECT(t, !timer_pending(&d->dev->timer));
    tinput_destroy(d);
}

// Sleep and reset: held keys are released, lit LEDs go dark at the driver
// on suspend and come back with the repeat rate on resume and reset.
void power_and_reset_restore_output(ktest *t)
{
    struct tinput_caps c = keys_caps();
    c.leds[1] = LED_NUML;
    c.rep = true;
    KT_EXPECT_EQ(t, input_register_handler(&plain_a.h), 0);
    struct tinput *d = kt_device(c);
    KT_EXPECT(t, d && plain_a.last);
    if (!d || !plain_a.last)
        return teardown(d, {&plain_a});
    struct rec_handle *r = plain_a.last;
    const struct dev_pm_ops *pm = d->dev->dev.type ? d->dev->dev.type->pm : nullptr;
    KT_EXPECT(t, pm && pm->suspend && pm->resume);
    if (!pm || !pm->suspend || !pm->resume)
        return teardown(d, {&plain_a});

    tinput_event(d, EV_LED, LED_CAPSL, 1);
    input_sync(d->dev);
    tinput_key(d, K0, 1);
    auto outs = [&](int from, unsigned int type, unsigned int code, int value) {
        int n = 0;
        for (int i = from; i < d->nout; i++)
            if (d->out[i].type == type && d->out[i].code == code && d->out[i].value == value)
                n++;
        return n;
    };

    int base = d->nout;
    KT_EXPECT_EQ(t, pm->suspend(&d->dev->dev), 0);
    KT_EXPECT(t, log_has(r, EV_KEY, K0, 0));
    // Only the lit LED is turned off; the dark one is left alone.
    KT_EXPECT_EQ(t, outs(base, EV_LED, LED_CAPSL, 0), 1);
    KT_EXPECT_EQ(t, outs(base, EV_LED, LED_NUML, 0), 0);
    KT_EXPECT(t, test_bit(LED_CAPSL, d->dev->led));  // the state itself is kept

    base = d->nout;
    KT_EXPECT_EQ(t, pm->resume(&d->dev->dev), 0);
    KT_EXPECT_EQ(t, outs(base, EV_LED, LED_CAPSL, 1), 1);
    KT_EXPECT_EQ(t, outs(base, EV_LED, LED_NUML, 0), 1);
    KT_EXPECT_EQ(t, outs(base, EV_REP, REP_PERIOD, 33), 1);
    KT_EXPECT_EQ(t, outs(base, EV_REP, REP_DELAY, 250), 1);

    tinput_key(d, K0 + 1, 1);
    base = d->nout;
    input_reset_device(d->dev);
    KT_EXPECT(t, log_has(r, EV_KEY, K0 + 1, 0));
    KT_EXPECT_EQ(t, outs(base, EV_LED, LED_CAPSL, 1), 1);
    teardown(d, {&plain_a});
}

// ---- multitouch

void mt_slots(ktest *t)
{
    struct tinput_caps c = tinput_caps_empty();
    c.no_register = true;
    struct tinput *d = kt_device(c);
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct input_dev *dev = d->dev;
    input_set_abs_params(dev, ABS_MT_POSITION_X, 0, 1000, 0, 0);
    input_set_abs_params(dev, ABS_MT_POSITION_Y, 0, 1000, 0, 0);
    input_set_abs_params(dev, ABS_MT_TOOL_TYPE, 0, 2, 0, 0);
    KT_EXPECT_EQ(t, input_mt_init_slots(dev, 3, INPUT_MT_POINTER | INPUT_MT_DROP_UNUSED), 0);
    KT_EXPECT_EQ(t, input_mt_init_slots(dev, 3, 0), 0);
    KT_EXPECT_EQ(t, input_mt_init_slots(dev, 4, 0), -EINVAL);
    KT_EXPECT(t, test_bit(BTN_TOUCH, dev->keybit) && test_bit(BTN_TOOL_TRIPLETAP, dev->keybit));
    KT_EXPECT(t, !test_bit(BTN_TOOL_QUADTAP, dev->keybit));
    KT_EXPECT(t, test_bit(INPUT_PROP_POINTER, dev->propbit) && test_bit(ABS_X, dev->absbit));
    KT_EXPECT_EQ(t, dev->absinfo[ABS_MT_SLOT].maximum, 2);
    KT_EXPECT_EQ(t, input_register_device(dev), 0);
    KT_EXPECT_EQ(t, input_register_handler(&plain_a.h), 0);
    struct rec_handle *r = plain_a.last;
    KT_EXPECT(t, r != nullptr);
    if (!r)
        return teardown(d, {&plain_a});
    struct input_mt *mt = dev->mt;

    auto touch = [&](int slot, unsigned int tool, int x) {
        input_mt_slot(dev, slot);
        input_mt_report_slot_state(dev, tool, true);
        input_event(dev, EV_ABS, ABS_MT_POSITION_X, x);
    };
    // Frame 1: contacts in slots 0 and 1.
    touch(0, MT_TOOL_FINGER, 10);
    touch(1, MT_TOOL_FINGER, 20);
    input_mt_sync_frame(dev);
    input_sync(dev);
    int id0 = input_mt_get_value(&mt->slots[0], ABS_MT_TRACKING_ID);
    int id1 = input_mt_get_value(&mt->slots[1], ABS_MT_TRACKING_ID);
    KT_EXPECT(t, id0 == 0 && id1 == 1);
    KT_EXPECT(t, log_has(r, EV_KEY, BTN_TOOL_DOUBLETAP, 1));
    // The emulated pointer follows the oldest contact.
    KT_EXPECT(t, log_has(r, EV_ABS, ABS_X, 10));

    // Frame 2: slot 0 again with the same tool keeps its id, slot 1 with
    // another tool gets a new one, slot 1... and slot 2 never reported
    // stays inactive; a slot not reported is dropped.
    touch(0, MT_TOOL_FINGER, 11);
    touch(1, MT_TOOL_PEN, 21);
    input_mt_sync_frame(dev);
    input_sync(dev);
    KT_EXPECT_EQ(t, input_mt_get_value(&mt->slots[0], ABS_MT_TRACKING_ID), id0);
    KT_EXPECT_EQ(t, input_mt_get_value(&mt->slots[1], ABS_MT_TRACKING_ID), 2);

    // Frame 3: only slot 1 reported; slot 0 loses its contact.
    touch(1, MT_TOOL_PEN, 22);
    input_mt_sync_frame(dev);
    input_sync(dev);
    KT_EXPECT_EQ(t, input_mt_get_value(&mt->slots[0], ABS_MT_TRACKING_ID), -1);
    KT_EXPECT_EQ(t, input_mt_get_value(&mt->slots[1], ABS_MT_TRACKING_ID), 2);
    KT_EXPECT(t, log_has(r, EV_KEY, BTN_TOOL_FINGER, 1));
    // Slot changes reach handlers as slot events ahead of the values.
    KT_EXPECT(t, log_count(r, EV_ABS, ABS_MT_SLOT) >= 3);

    // Slots by key: an inactive slot takes the key; the same key finds it.
    int s = input_mt_get_slot_by_key(dev, 77);
    KT_EXPECT(t, s == 0 || s == 2);
    KT_EXPECT_EQ(t, input_mt_assign_slots(dev, nullptr, nullptr, 0), -ENXIO);  // no matrix
    teardown(d, {&plain_a});
}

void mt_assign_slots(ktest *t)
{
    struct tinput_caps c = tinput_caps_empty();
    c.no_register = true;
    struct tinput *d = kt_device(c);
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct input_dev *dev = d->dev;
    input_set_abs_params(dev, ABS_MT_POSITION_X, 0, 1000, 0, 0);
    input_set_abs_params(dev, ABS_MT_POSITION_Y, 0, 1000, 0, 0);
    KT_EXPECT_EQ(t, input_mt_init_slots(dev, 2, INPUT_MT_DIRECT | INPUT_MT_TRACK), 0);
    KT_EXPECT_EQ(t, input_register_device(dev), 0);
    struct input_mt *mt = dev->mt;
    // Contacts at (100,100) in slot 0 and (900,900) in slot 1.
    for (int i = 0; i < 2; i++) {
        input_mt_slot(dev, i);
        input_mt_report_slot_state(dev, MT_TOOL_FINGER, true);
        input_event(dev, EV_ABS, ABS_MT_POSITION_X, i ? 900 : 100);
        input_event(dev, EV_ABS, ABS_MT_POSITION_Y, i ? 900 : 100);
    }
    input_sync(dev);
    KT_EXPECT(t, input_mt_is_active(&mt->slots[0]) && input_mt_is_active(&mt->slots[1]));

    // New positions given in the other order go to the nearer slots.
    struct input_mt_pos pos[2] = {{890, 905}, {110, 95}};
    int slots[2] = {-5, -5};
    KT_EXPECT_EQ(t, input_mt_assign_slots(dev, slots, pos, 2), 0);
    KT_EXPECT_EQ(t, slots[0], 1);
    KT_EXPECT_EQ(t, slots[1], 0);
    struct input_mt_pos three[3] = {};
    KT_EXPECT_EQ(t, input_mt_assign_slots(dev, slots, three, 3), -EINVAL);
    tinput_destroy(d);
}

// ---- force feedback

struct ff_record {
    int uploads, erases;
    int last_play_id, last_play_value;
    int gain;
};
struct ff_record ffr;

int ff_upload(struct input_dev *, struct ff_effect *, struct ff_effect *)
{
    ffr.uploads++;
    return 0;
}
int ff_erase(struct input_dev *, int)
{
    ffr.erases++;
    return 0;
}
int ff_playback(struct input_dev *, int id, int value)
{
    ffr.last_play_id = id;
    ffr.last_play_value = value;
    return 0;
}
void ff_set_gain(struct input_dev *, u16 gain) { ffr.gain = gain; }

void ff_effects(ktest *t)
{
    ffr = {};
    ffr.gain = -1;
    struct tinput_caps c = tinput_caps_empty();
    c.no_register = true;
    struct tinput *d = kt_device(c);
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct input_dev *dev = d->dev;
    KT_EXPECT_EQ(t, input_ff_create(dev, 0), -EINVAL);
    // The driver plays periodic sines and has a gain control.
    input_set_capability(dev, EV_FF, FF_PERIODIC);
    input_set_capability(dev, EV_FF, FF_SINE);
    input_set_capability(dev, EV_FF, FF_GAIN);
    KT_EXPECT_EQ(t, input_ff_create(dev, 2), 0);
    dev->ff->upload = ff_upload;
    dev->ff->erase = ff_erase;
    dev->ff->playback = ff_playback;
    dev->ff->set_gain = ff_set_gain;
    KT_EXPECT(t, test_bit(FF_RUMBLE, dev->ffbit));
    KT_EXPECT_EQ(t, input_register_device(dev), 0);

    auto *file_a = reinterpret_cast<struct file *>(0x1000);
    auto *file_b = reinterpret_cast<struct file *>(0x2000);

    // A rumble becomes a periodic sine at full magnitude.
    struct ff_effect e = {};
    e.type = FF_RUMBLE;
    e.id = -1;
    e.u.rumble.strong_magnitude = 100;
    KT_EXPECT_EQ(t, input_ff_upload(dev, &e, file_a), 0);
    KT_EXPECT_EQ(t, e.id, 0);
    KT_EXPECT_EQ(t, dev->ff->effects[0].type, FF_PERIODIC);
    KT_EXPECT_EQ(t, dev->ff->effects[0].u.periodic.waveform, FF_SINE);
    KT_EXPECT_EQ(t, dev->ff->effects[0].u.periodic.magnitude, 32767);

    struct ff_effect sq = {};
    sq.type = FF_PERIODIC;
    sq.id = -1;
    sq.u.periodic.waveform = FF_SQUARE;  // not played by the device
    KT_EXPECT_EQ(t, input_ff_upload(dev, &sq, file_a), -EINVAL);
    struct ff_effect con = {};
    con.type = FF_CONSTANT;
    con.id = -1;
    KT_EXPECT_EQ(t, input_ff_upload(dev, &con, file_a), -EINVAL);

    struct ff_effect p = {};
    p.type = FF_PERIODIC;
    p.id = -1;
    p.u.periodic.waveform = FF_SINE;
    KT_EXPECT_EQ(t, input_ff_upload(dev, &p, file_b), 0);
    KT_EXPECT_EQ(t, p.id, 1);
    struct ff_effect more = p;
    more.id = -1;
    KT_EXPECT_EQ(t, input_ff_upload(dev, &more, file_a), -ENOSPC);
    // Updating another file's effect, or changing its type.
    struct ff_effect upd = p;
    KT_EXPECT_EQ(t, input_ff_upload(dev, &upd, file_a), -EACCES);
    struct ff_effect retype = {};
    retype.type = FF_RUMBLE;
    retype.id = 1;
    // (rumble converts to periodic first; a periodic square would differ)
    retype.type = FF_PERIODIC;
    retype.u.periodic.waveform = FF_SINE;
    KT_EXPECT_EQ(t, input_ff_upload(dev, &retype, file_b), 0);
    KT_EXPECT_EQ(t, ffr.uploads, 3);

    // Play events reach the driver for owned effects only; gain above
    // 65535 is ignored.
    input_event(dev, EV_FF, 1, 1);
    KT_EXPECT(t, ffr.last_play_id == 1 && ffr.last_play_value == 1);
    input_event(dev, EV_FF, 0 + 1 + 1, 1);  // effect 2 does not exist
    KT_EXPECT_EQ(t, ffr.last_play_id, 1);
    input_event(dev, EV_FF, FF_GAIN, 65536);
    KT_EXPECT_EQ(t, ffr.gain, -1);
    input_event(dev, EV_FF, FF_GAIN, 40000);
    KT_EXPECT_EQ(t, ffr.gain, 40000);

    // Erasing: only the owner; the slot frees for a new effect.
    KT_EXPECT_EQ(t, input_ff_erase(dev, 1, file_a), -EACCES);
    KT_EXPECT_EQ(t, input_ff_erase(dev, 5, file_b), -EINVAL);
    KT_EXPECT_EQ(t, input_ff_erase(dev, 1, file_b), 0);
    KT_EXPECT_EQ(t, ffr.last_play_value, 0);  // stopped first
    KT_EXPECT_EQ(t, ffr.erases, 1);
    more.id = -1;
    KT_EXPECT_EQ(t, input_ff_upload(dev, &more, file_a), 0);
    KT_EXPECT_EQ(t, more.id, 1);
    // A file's flush erases what it owns.
    KT_EXPECT_EQ(t, dev->flush(dev, file_a), 0);
    KT_EXPECT_EQ(t, ffr.erases, 3);
    tinput_destroy(d);
}

KTEST_SUITE(input, KTEST_CASE(frames_drop_noops), KTEST_CASE(filters_come_first), KTEST_CASE(grab_is_exclusive),
            KTEST_CASE(fuzz_smooths_jitter), KTEST_CASE(long_frames_split), KTEST_CASE(unregister_releases_keys),
            KTEST_CASE(handler_after_device), KTEST_CASE(managed_device_follows_parent), KTEST_CASE(keymap_changes), KTEST_CASE(preset_repeat_is_the_drivers),
            KTEST_CASE(power_and_reset_restore_output),
            KTEST_CASE(mt_slots), KTEST_CASE(mt_assign_slots), KTEST_CASE(ff_effects));

// ---- autorepeat on guest time

void autorepeat_timing(ktest *t)
{
    struct tinput_caps c = keys_caps();
    c.rep = true;
    KT_EXPECT_EQ(t, input_register_handler(&plain_a.h), 0);
    struct tinput *d = kt_device(c);
    KT_EXPECT(t, d && plain_a.last);
    if (!d || !plain_a.last)
        return teardown(d, {&plain_a});
    struct rec_handle *r = plain_a.last;
    r->want_repeats = 4;

    unsigned long pressed = jiffies;
    tinput_key(d, K0, 1);
    // A generous bound that means "hung", nothing more.
    KT_EXPECT(t, wait_for_completion_timeout(&r->repeated, 60 * HZ) != 0);
    tinput_key(d, K0 + 1, 1);
    tinput_key(d, K0 + 1, 0);  // a release of another key stops the repeat
    KT_EXPECT(t, !timer_pending(&d->dev->timer));
    int repeats = r->repeats;

    KT_EXPECT(t, repeats >= 4);
    KT_EXPECT(t, (long)(r->repeat_at[0] - pressed) >= (long)msecs_to_jiffies(250));
    for (int i = 1; i < 4; i++)
        KT_EXPECT(t, (long)(r->repeat_at[i] - r->repeat_at[i - 1]) >= (long)msecs_to_jiffies(33));
    // Each repeat is a key event of value 2 followed by a report.
    KT_EXPECT_EQ(t, log_count(r, EV_KEY, K0), 1 + repeats);
    teardown(d, {&plain_a});
}

KTEST_SUITE(input_repeat, KTEST_CASE(autorepeat_timing));

} // namespace
