// Console display drivers: the registry, the per-console binding map, and
// the "vtconsole" class through which user space binds and unbinds them.
//
// Rebinding a console keeps its text: the old driver's screen is saved
// into the console's own buffer first, and the new driver's con_init may
// only resize through vc_resize, which carries the buffer over.
#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/consw.h>
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/kstrtox.h>
#include <tovix/module.h>
#include <tovix/printk.h>
#include <tovix/vsprintf.h>
#include <tovix/vt_kern.h>

extern "C" {
const struct consw *conswitchp;
const struct consw *con_driver_map[MAX_NR_CONSOLES];
struct con_driver registered_con_driver[MAX_NR_CON_DRIVER];
}

namespace {

struct class_ *vtconsole_class;

void warn_console_unlocked()
{
    if (!is_console_locked() && !oops_in_progress)
        WARN_ON(1);
}

// The caller's module reference for the length of a binding operation.
bool hold(const struct consw *csw) { return try_module_get(csw->owner); }
void release(const struct consw *csw) { module_put(csw->owner); }

struct con_driver *find_entry(const struct consw *csw)
{
    for (auto &e : registered_con_driver)
        if (e.con == csw)
            return &e;
    return nullptr;
}

// The first registered driver that did not come through take-over: the
// one the "bind" attribute hands consoles over from.
struct con_driver *startup_entry()
{
    for (auto &e : registered_con_driver)
        if (e.con && !(e.flag & CON_DRIVER_FLAG_MODULE))
            return &e;
    return nullptr;
}

int con_is_graphics(const struct consw *csw, int first, int last)
{
    for (int i = first; i <= last; i++) {
        struct vc_data *vc = vc_cons[i].d;
        if (vc && vc->vc_mode == CON_MODE_GRAPHICS)
            return 1;
    }
    (void)csw;
    return 0;
}

ssize_t show_bind(struct device *dev, struct device_attribute *, char *buf);
ssize_t store_bind(struct device *dev, struct device_attribute *, const char *buf, size_t count);
ssize_t show_name(struct device *dev, struct device_attribute *, char *buf);

const struct device_attribute device_attrs[] = {
    {{"bind", 0644}, show_bind, store_bind},
    {{"name", 0444}, show_name, nullptr},
};

int vtconsole_init_device(struct con_driver *con)
{
    int err = 0;
    con->flag |= CON_DRIVER_FLAG_ATTR;
    dev_set_drvdata(con->dev, con);
    for (const auto &a : device_attrs) {
        err = device_create_file(con->dev, &a);
        if (err)
            break;
    }
    if (err) {
        for (const auto &a : device_attrs)
            device_remove_file(con->dev, &a);
        con->flag &= ~CON_DRIVER_FLAG_ATTR;
    }
    return err;
}

void vtconsole_deinit_device(struct con_driver *con)
{
    for (const auto &a : device_attrs)
        device_remove_file(con->dev, &a);
    con->flag &= ~CON_DRIVER_FLAG_ATTR;
}

void create_vtcon_device(struct con_driver *con)
{
    // Before the class exists (start-up driver from con_init) the class
    // initcall makes the device later.
    if (!vtconsole_class)
        return;
    con->dev = device_create(vtconsole_class, nullptr, MKDEV(0, con->node), nullptr,
                             "vtcon%i", con->node);
    if (IS_ERR(con->dev)) {
        printk(KERN_WARNING "Unable to create device for %s; errno = %ld\n", con->desc,
               PTR_ERR(con->dev));
        con->dev = nullptr;
    } else {
        vtconsole_init_device(con);
    }
}

int do_register_con_driver(const struct consw *csw, int first, int last)
{
    warn_console_unlocked();
    if (!hold(csw))
        return -ENODEV;

    int retval = 0;
    const char *desc;
    struct con_driver *con = nullptr;
    if (find_entry(csw)) {
        retval = -EBUSY;
        goto err;
    }
    desc = csw->con_startup();
    if (!desc)
        goto err;
    retval = -EINVAL;
    for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
        if (!registered_con_driver[i].con) {
            con = &registered_con_driver[i];
            con->con = csw;
            con->desc = desc;
            con->node = i;
            con->flag = CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT;
            con->first = first;
            con->last = last;
            retval = 0;
            break;
        }
    }
    if (retval)
        goto err;
    create_vtcon_device(con);
err:
    release(csw);
    return retval;
}

// Bind maximal runs of consoles in first..last that `from` serves to `to`
// (or back from `to` when unbinding), one run per console-lock hold.
int find_run(const struct consw *owner, int first, int last, int *run_first, int *run_last)
{
    int i = first;
    while (i <= last && con_driver_map[i] != owner)
        i++;
    if (i > last)
        return 0;
    *run_first = i;
    while (i <= last && con_driver_map[i] == owner)
        i++;
    *run_last = i - 1;
    return 1;
}

int vt_bind(struct con_driver *con)
{
    const struct consw *csw = con->con;
    if (!csw || !(con->flag & CON_DRIVER_FLAG_MODULE))
        return 0;
    if (con_is_graphics(csw, con->first, con->last))
        return 0;
    struct con_driver *from = startup_entry();
    if (!from)
        return 0;
    const struct consw *defcsw = from->con;

    int first, last;
    for (;;) {
        console_lock();
        int found = find_run(defcsw, con->first, con->last, &first, &last);
        if (found) {
            int deflt = first == 0 && last == MAX_NR_CONSOLES - 1;
            do_bind_con_driver(csw, first, last, deflt);
        }
        console_unlock();
        if (!found)
            break;
    }
    return 0;
}

int vt_unbind(struct con_driver *con)
{
    const struct consw *csw = con->con;
    if (!csw || !(con->flag & CON_DRIVER_FLAG_MODULE))
        return 0;
    if (con_is_graphics(csw, con->first, con->last))
        return 0;

    int first, last, ret = 0;
    for (;;) {
        console_lock();
        int found = find_run(csw, con->first, con->last, &first, &last);
        if (found) {
            int deflt = first == 0 && last == MAX_NR_CONSOLES - 1;
            ret = do_unbind_con_driver(csw, first, last, deflt);
        }
        console_unlock();
        if (!found || ret)
            break;
    }
    return 0;
}

ssize_t store_bind(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    auto *con = static_cast<struct con_driver *>(dev_get_drvdata(dev));
    unsigned long bind = simple_strtoul(buf, nullptr, 0);
    if (bind)
        vt_bind(con);
    else
        vt_unbind(con);
    return static_cast<ssize_t>(count);
}

ssize_t show_bind(struct device *dev, struct device_attribute *, char *buf)
{
    auto *con = static_cast<struct con_driver *>(dev_get_drvdata(dev));
    console_lock();
    int bind = con_is_bound(con->con);
    console_unlock();
    return snprintf(buf, PAGE_SIZE, "%i\n", bind);
}

ssize_t show_name(struct device *dev, struct device_attribute *, char *buf)
{
    auto *con = static_cast<struct con_driver *>(dev_get_drvdata(dev));
    return snprintf(buf, PAGE_SIZE, "%s %s\n", (con->flag & CON_DRIVER_FLAG_MODULE) ? "(M)" : "(S)",
                    con->desc);
}

} // namespace

extern "C" {

int con_is_bound(const struct consw *csw)
{
    for (const auto *c : con_driver_map)
        if (c == csw)
            return 1;
    return 0;
}

int vt_register_startup_con_driver(const struct consw *csw, const char *desc, int first, int last)
{
    for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
        struct con_driver *con = &registered_con_driver[i];
        if (con->con)
            continue;
        con->con = csw;
        con->desc = desc;
        con->node = i;
        con->flag = CON_DRIVER_FLAG_INIT;
        con->first = first;
        con->last = last;
        create_vtcon_device(con);
        return 0;
    }
    return -EINVAL;
}

int do_bind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
    warn_console_unlocked();
    if (!hold(csw))
        return -ENODEV;

    struct con_driver *con = find_entry(csw);
    if (!con) {
        release(csw);
        return -ENODEV;
    }
    const char *desc = con->desc;
    if (!(con->flag & CON_DRIVER_FLAG_INIT)) {
        csw->con_startup();
        con->flag |= CON_DRIVER_FLAG_INIT;
    }
    if (deflt) {
        if (conswitchp)
            module_put(conswitchp->owner);
        __module_get(csw->owner);
        conswitchp = csw;
    }

    if (first < con->first)
        first = con->first;
    if (last > con->last)
        last = con->last;

    struct vc_data *rebound = nullptr, *visible = nullptr;
    for (int i = first; i <= last; i++) {
        if (con_driver_map[i])
            module_put(con_driver_map[i]->owner);
        __module_get(csw->owner);
        con_driver_map[i] = csw;

        struct vc_data *vc = vc_cons[i].d;
        if (!vc || !vc->vc_sw)
            continue;
        rebound = vc;
        if (con_is_visible(vc)) {
            visible = vc;
            save_screen(vc);
        }
        unsigned int old_was_color = vc->vc_can_do_color;
        vc->vc_sw->con_deinit(vc);
        vc->vc_origin = reinterpret_cast<unsigned long>(vc->vc_screenbuf);
        visual_init(vc, i, 0);
        set_origin(vc);
        update_attr(vc);
        // A console that changed between colour and mono keeps cells whose
        // attribute bytes mean something else now.
        if (old_was_color != vc->vc_can_do_color)
            clear_buffer_attributes(vc);
    }

    printk(KERN_INFO "Console: switching ");
    if (!deflt)
        printk(KERN_CONT "consoles %d-%d ", first + 1, last + 1);
    if (rebound)
        printk(KERN_CONT "to %s %s %dx%d\n", rebound->vc_can_do_color ? "colour" : "mono", desc,
               rebound->vc_cols, rebound->vc_rows);
    else
        printk(KERN_CONT "to %s\n", desc);

    if (visible)
        redraw_screen(visible, 0);
    release(csw);
    return 0;
}

int do_take_over_console(const struct consw *csw, int first, int last, int deflt)
{
    int err = do_register_con_driver(csw, first, last);
    // -EBUSY: registered earlier and unbound since; bind it again.
    if (err == -EBUSY)
        err = 0;
    if (!err)
        do_bind_con_driver(csw, first, last, deflt);
    return err;
}

int do_unbind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
    warn_console_unlocked();
    if (!hold(csw))
        return -ENODEV;

    int retval = -ENODEV;
    struct con_driver *con = nullptr, *defcon = nullptr;
    const struct consw *defcsw = nullptr;
    for (auto &e : registered_con_driver) {
        if (e.con == csw && (e.flag & CON_DRIVER_FLAG_MODULE)) {
            con = &e;
            break;
        }
    }
    if (!con)
        goto err;
    for (auto &e : registered_con_driver) {
        if (e.con && e.con != csw) {
            defcon = &e;
            defcsw = e.con;
            break;
        }
    }
    if (!defcsw)
        goto err;
    retval = 0;
    if (!con_is_bound(csw))
        goto err;

    if (first < con->first)
        first = con->first;
    if (last > con->last)
        last = con->last;
    for (int i = first; i <= last; i++) {
        if (con_driver_map[i] == csw) {
            module_put(csw->owner);
            con_driver_map[i] = nullptr;
        }
    }
    if (!con_is_bound(defcsw)) {
        // A driver's start-up may choose itself as the default; the
        // default stays what it was.
        const struct consw *saved = conswitchp;
        defcsw->con_startup();
        conswitchp = saved;
        defcon->flag |= CON_DRIVER_FLAG_INIT;
    }
    if (!con_is_bound(csw))
        con->flag &= ~CON_DRIVER_FLAG_INIT;

    release(csw);
    // The replacement covers the whole range so no console is left
    // without a driver.
    return do_bind_con_driver(defcsw, first, last, deflt);
err:
    release(csw);
    return retval;
}

int do_unregister_con_driver(const struct consw *csw)
{
    warn_console_unlocked();
    if (con_is_bound(csw))
        return -EBUSY;
    if (csw == conswitchp)
        return -EINVAL;
    for (auto &e : registered_con_driver) {
        if (e.con == csw && (e.flag & CON_DRIVER_FLAG_MODULE)) {
            if (e.dev) {
                if (e.flag & CON_DRIVER_FLAG_ATTR)
                    vtconsole_deinit_device(&e);
                device_destroy(vtconsole_class, MKDEV(0, e.node));
            }
            e.con = nullptr;
            e.desc = nullptr;
            e.dev = nullptr;
            e.node = 0;
            e.flag = 0;
            e.first = 0;
            e.last = 0;
            return 0;
        }
    }
    return -ENODEV;
}

void give_up_console(const struct consw *csw)
{
    console_lock();
    do_unregister_con_driver(csw);
    console_unlock();
}

namespace {
struct {
    int fg, last, want, mode, blanked;
} debug_saved;
} // namespace

int con_debug_enter(struct vc_data *vc)
{
    debug_saved.fg = fg_console;
    debug_saved.last = last_console;
    debug_saved.want = want_console;
    debug_saved.mode = vc->vc_mode;
    debug_saved.blanked = console_blanked;
    vc->vc_mode = CON_MODE_TEXT;
    console_blanked = 0;
    if (vc->vc_sw->con_debug_enter)
        return vc->vc_sw->con_debug_enter(vc);
    return 0;
}

int con_debug_leave(void)
{
    fg_console = debug_saved.fg;
    last_console = debug_saved.last;
    want_console = debug_saved.want;
    console_blanked = debug_saved.blanked;
    struct vc_data *vc = vc_cons[fg_console].d;
    if (!vc)
        return 0;
    vc->vc_mode = static_cast<unsigned char>(debug_saved.mode);
    if (vc->vc_sw->con_debug_leave)
        return vc->vc_sw->con_debug_leave(vc);
    return 0;
}

int vtconsole_class_init(void)
{
    vtconsole_class = class_create(nullptr, "vtconsole");
    if (IS_ERR(vtconsole_class)) {
        printk(KERN_WARNING "Unable to create vt console class; errno = %ld\n",
               PTR_ERR(vtconsole_class));
        vtconsole_class = nullptr;
    }
    for (auto &e : registered_con_driver)
        if (e.con && !e.dev)
            create_vtcon_device(&e);
    return 0;
}

} // extern "C"

postcore_initcall(vtconsole_class_init);
