// The braille driver on the target (suite "braille"): what it answers
// when consoles are handed to it and taken back, and what reaches the
// display when the foreground terminal is written.  Test consoles stand
// in for the serial port; the machine has no braille console of its own.
#include <tovix/brl.h>
#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/vt_kern.h>

namespace {

struct fake_display {
    console con;
    int setups;
    int setup_answer;
    char options[16];
    u8 out[1024];
    unsigned int len;
    int frames;
};

fake_display *of(console *con) { return reinterpret_cast<fake_display *>(con); }

int fake_setup(console *con, char *options)
{
    fake_display *d = of(con);
    d->setups++;
    strlcpy(d->options, options ? options : "(none)", sizeof(d->options));
    return d->setup_answer;
}

void fake_write(console *con, const char *s, unsigned int n)
{
    fake_display *d = of(con);
    d->frames++;
    for (unsigned int i = 0; i < n && d->len < sizeof(d->out); i++)
        d->out[d->len++] = (u8)s[i];
}

void init_display(fake_display *d, short flags, int setup_answer)
{
    memset(d, 0, sizeof(*d));
    strlcpy(d->con.name, "brltest", sizeof(d->con.name));
    d->con.write = fake_write;
    d->con.setup = fake_setup;
    d->con.flags = flags;
    d->con.index = -1;
    d->setup_answer = setup_answer;
}

// The 40 cells of the last frame written, unescaped, with the checksum
// checked; false when the bytes are no frame.
bool last_line(const fake_display *d, char line[41])
{
    // The last frame starts at the last STX '>' pair from which 40 cells,
    // a checksum and the closing byte reach the end exactly.
    for (int start = (int)d->len - 44; start >= 0; start--) {
        if (d->out[start] != 0x02 || d->out[start + 1] != '>')
            continue;
        unsigned int i = start + 2;
        u8 sum = '>';
        int cells = 0;
        bool ok = true;
        while (ok && cells <= 40 && i < d->len) {
            u8 c = d->out[i++];
            if (c == 0x01 && i < d->len)
                c = (u8)(d->out[i++] & ~0x40);
            else if (c <= 0x05)
                ok = false;
            if (cells < 40) {
                line[cells] = (char)c;
                sum ^= c;
            } else if (c != sum) {
                ok = false;
            }
            cells++;
        }
        if (ok && cells == 41 && i + 1 == d->len && d->out[i] == 0x02) {
            line[40] = '\0';
            return true;
        }
    }
    return false;
}

void registration_answers(ktest *t)
{
    static fake_display plain, broken, first, second;

    // Not flagged for braille: nothing happens.
    init_display(&plain, 0, 0);
    KT_EXPECT_EQ(t, 0, braille_register_console(&plain.con, 2, nullptr, nullptr));
    KT_EXPECT_EQ(t, 0, plain.setups);
    KT_EXPECT_EQ(t, 0, plain.con.flags);
    KT_EXPECT(t, braille_unregister_console(&plain.con) != 1);

    // The port's own refusal comes back, and leaves the display free.
    init_display(&broken, CON_BRL, -EIO);
    KT_EXPECT_EQ(t, -EIO, braille_register_console(&broken.con, 1, nullptr, nullptr));
    KT_EXPECT_EQ(t, 0, broken.con.flags & CON_ENABLED);

    // Without options the port runs at the display's default.
    init_display(&first, CON_BRL, 0);
    char brl[] = "";
    KT_EXPECT_EQ(t, 1, braille_register_console(&first.con, 3, nullptr, brl));
    KT_EXPECT_EQ(t, 1, first.setups);
    KT_EXPECT_STREQ(t, "57600o8", first.options);
    KT_EXPECT(t, first.con.flags & CON_ENABLED);
    KT_EXPECT_EQ(t, 3, first.con.index);

    // One display only; the second console's port is not touched.
    init_display(&second, CON_BRL, 0);
    char opts[] = "9600n8";
    KT_EXPECT_EQ(t, -ENODEV, braille_register_console(&second.con, 0, opts, brl));
    KT_EXPECT_EQ(t, 0, second.setups);
    KT_EXPECT_EQ(t, -EINVAL, braille_unregister_console(&second.con));

    KT_EXPECT_EQ(t, 1, braille_unregister_console(&first.con));
    KT_EXPECT_EQ(t, -EINVAL, braille_unregister_console(&first.con));

    // Free again: the options given are the port's.
    KT_EXPECT_EQ(t, 1, braille_register_console(&second.con, 0, opts, brl));
    KT_EXPECT_STREQ(t, "9600n8", second.options);
    KT_EXPECT_EQ(t, 1, braille_unregister_console(&second.con));
}

void foreground_output_reaches_the_display(ktest *t)
{
    static fake_display d;
    struct vc_data *fg = vc_cons[fg_console].d;
    struct vc_data *other = nullptr;
    for (int i = 0; i < MAX_NR_CONSOLES && !other; i++)
        if (i != fg_console && vc_cons[i].d)
            other = vc_cons[i].d;
    if (!fg) {
        ktest_fail(t, __FILE__, __LINE__, "no foreground terminal");
        return;
    }

    init_display(&d, CON_BRL, 0);
    char brl[] = "";
    KT_EXPECT_EQ(t, 1, braille_register_console(&d.con, 0, nullptr, brl));

    // The console lock keeps the terminals' own output out of the way.
    console_lock();
    const char text[] = "\nbraille ok";
    for (const char *p = text; *p; p++)
        vt_notify(VT_WRITE, fg, (unsigned char)*p);
    char line[41];
    bool framed = last_line(&d, line);
    KT_EXPECT(t, framed);
    if (framed)
        KT_EXPECT_STREQ(t, "braille ok                              ", line);
    int frames = d.frames;

    // A line already shown is not sent again; another terminal's output
    // does not reach the display.
    vt_notify(VT_WRITE, fg, '\n');
    if (other)
        vt_notify(VT_WRITE, other, 'x');
    KT_EXPECT_EQ(t, frames, d.frames);

    vt_notify(VT_WRITE, fg, '\b');
    KT_EXPECT_EQ(t, frames + 1, d.frames);
    framed = last_line(&d, line);
    KT_EXPECT(t, framed);
    if (framed)
        KT_EXPECT_STREQ(t, "braille o                               ", line);
    console_unlock();

    KT_EXPECT_EQ(t, 1, braille_unregister_console(&d.con));

    // Once the console is gone, nothing is written to it.
    frames = d.frames;
    console_lock();
    vt_notify(VT_WRITE, fg, 'y');
    console_unlock();
    KT_EXPECT_EQ(t, frames, d.frames);
}

} // namespace

KTEST_SUITE(braille, KTEST_CASE(registration_answers), KTEST_CASE(foreground_output_reaches_the_display));
