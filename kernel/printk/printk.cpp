// printk before the kernel log exists.
//
// Until the log buffer and the console registry land, a message is
// formatted and handed straight to the registered consoles.  Messages
// printed before any console exists are kept in a small holding buffer and
// replayed to the first console that asks for the backlog, so the earliest
// boot messages are not lost.  The log buffer replaces all of this.
#include <tovix/console.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

extern "C" {
console *console_drivers;
int console_printk[4] = {
    CONSOLE_LOGLEVEL_DEFAULT, // console_loglevel
    4,                        // default_message_loglevel
    CONSOLE_LOGLEVEL_MIN,     // minimum_console_loglevel
    CONSOLE_LOGLEVEL_DEFAULT, // default_console_loglevel
};
}

namespace {

constexpr size_t kHoldSize = 16384;
char hold_buf[kHoldSize];
size_t hold_len;
bool hold_overflowed;
bool in_printk;

void hold(const char *s, size_t n)
{
    if (hold_len + n > kHoldSize) {
        hold_overflowed = true;
        n = kHoldSize - hold_len;
    }
    memcpy(hold_buf + hold_len, s, n);
    hold_len += n;
}

void write_consoles(const char *s, size_t n)
{
    for (console *con = console_drivers; con; con = con->next)
        if ((con->flags & CON_ENABLED) && con->write)
            con->write(con, s, n);
}

// Level of a message from its marker, and the text after the marker.
int parse_level(const char *&text)
{
    int level = -1;
    while (text[0] == KERN_SOH_ASCII && text[1]) {
        char c = text[1];
        if (c >= '0' && c <= '7')
            level = c - '0';
        else if (c != 'd' && c != 'c')
            break;
        text += 2;
    }
    return level;
}

} // namespace

extern "C" int vprintk(const char *fmt, va_list args)
{
    // A message printed from inside printk (a console that reports an
    // error) would recurse; drop it.
    if (in_printk)
        return 0;
    in_printk = true;
    char buf[1024];
    int len = vscnprintf(buf, sizeof(buf), fmt, args);
    const char *text = buf;
    int level = parse_level(text);
    if (level < 0)
        level = default_message_loglevel;
    size_t n = (size_t)len - (size_t)(text - buf);
    if (level < console_loglevel) {
        if (!console_drivers)
            hold(text, n);
        else
            write_consoles(text, n);
    }
    in_printk = false;
    return len;
}

extern "C" int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprintk(fmt, ap);
    va_end(ap);
    return r;
}

extern "C" void register_console(console *con)
{
    for (console *c = console_drivers; c; c = c->next)
        if (c == con)
            return;
    bool has_real = false;
    for (console *c = console_drivers; c; c = c->next)
        if (!(c->flags & CON_BOOT))
            has_real = true;
    if ((con->flags & CON_BOOT) && has_real)
        return;
    if (con->early_setup)
        con->early_setup();
    if (con->index < 0)
        con->index = 0;
    if (con->setup && con->setup(con, nullptr) != 0)
        return;
    con->flags |= CON_ENABLED;

    // A real console takes over from the boot consoles, which already
    // showed the backlog.
    if (!(con->flags & CON_BOOT)) {
        bool had_boot = false;
        for (console **pp = &console_drivers; *pp;) {
            if ((*pp)->flags & CON_BOOT) {
                had_boot = true;
                *pp = (*pp)->next;
            } else {
                pp = &(*pp)->next;
            }
        }
        if (had_boot)
            con->flags &= ~CON_PRINTBUFFER;
    }
    con->next = console_drivers;
    console_drivers = con;

    if ((con->flags & CON_PRINTBUFFER) && hold_len && con->write) {
        con->write(con, hold_buf, hold_len);
        if (hold_overflowed) {
            static const char lost[] = "[early messages lost: holding buffer full]\n";
            con->write(con, lost, sizeof(lost) - 1);
        }
    }
}

extern "C" int unregister_console(console *con)
{
    for (console **pp = &console_drivers; *pp; pp = &(*pp)->next) {
        if (*pp == con) {
            *pp = con->next;
            con->flags &= ~CON_ENABLED;
            return 0;
        }
    }
    return 1;
}
