// Selection and paste on the foreground console as a mouse program drives
// them: known text is drawn on tty1, a selection request copies a span,
// and a paste types it back into tty1's input, where this program reads
// it in raw mode.  Bad requests get their error and change nothing; a
// paste into a reader that is not reading waits for it, and a new
// selection made while a paste is waiting neither corrupts nor stops it.
#include "runtime/ulib.h"

#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/termbits.h>
#include <uapi/tovix/vt.h>

namespace {

constexpr int kCols = 80, kRows = 25;

int tty1 = -1;

long ioctl(int fd, unsigned long cmd, const void *arg) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }

bool open_tty1()
{
    if (tty1 >= 0)
        return true;
    sys_mkdir("/tmp", 0755);
    sys_unlink("/tmp/tty1");
    if (sys(__NR_mknod, L("/tmp/tty1"), 020600, (4 << 8) | 1) < 0)
        return false;
    tty1 = (int)sys_open("/tmp/tty1", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (tty1 < 0)
        return false;
    // Raw input without echo: pasted bytes arrive as they were copied
    // (carriage returns included) and the screen stays as drawn.
    termios t;
    if (ioctl(tty1, TTY_GET_SETTINGS, &t) < 0)
        return false;
    t.c_iflag &= ~(ICRNL | IXON);
    t.c_lflag &= ~(ICANON | ECHO | ISIG);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ioctl(tty1, TTY_SET_SETTINGS, &t) == 0;
}

void put(const char *s) { sys_write(tty1, s, strlen(s)); }

// Row r (1-based) starts with text, the rest stays blank.
void draw_screen()
{
    put("\033[H\033[2J");
    put("\033[1;1Hab");
    put("\033[2;1H");
    char full[kCols + 1];
    for (int i = 0; i < kCols; i++)
        full[i] = (char)('a' + i % 26);
    full[kCols] = 0;
    put(full);
    put("\033[3;1Hfoo_bar-baz qux");
    put("\033[4;1Hone two");
    put("\033[25;80HZ");
}

// A control request: the sub-command byte, then the record.
struct __attribute__((packed)) sel_request {
    unsigned char sub;
    tioct_selection sel;
};
static_assert(sizeof(sel_request) == 11);

long select_span(unsigned short xs, unsigned short ys, unsigned short xe, unsigned short ye, unsigned short mode)
{
    sel_request r{CONSCTL_SET_SELECTION, {xs, ys, xe, ye, mode}};
    return ioctl(tty1, TTY_CONSOLE_CONTROL, &r);
}

long paste()
{
    unsigned char sub = CONSCTL_PASTE_SELECTION;
    return ioctl(tty1, TTY_CONSOLE_CONTROL, &sub);
}

// Everything queued on tty1's input now (the paste delivered it before
// returning).
long drain(char *buf, long size)
{
    long n = 0;
    for (;;) {
        long r = sys_read(tty1, buf + n, (size_t)(size - 1 - n));
        if (r <= 0)
            break;
        n += r;
        if (n >= size - 1)
            break;
    }
    buf[n] = 0;
    return n;
}

long pasted(char *buf, long size)
{
    char junk[256];
    drain(junk, sizeof junk);
    if (paste() != 0)
        return -1;
    return drain(buf, size);
}

int selections_copy_the_spans_asked_for()
{
    CHECK(open_tty1());
    draw_screen();
    char full[kCols + 1];
    for (int i = 0; i < kCols; i++)
        full[i] = (char)('a' + i % 26);
    full[kCols] = 0;

    struct row {
        unsigned short xs, ys, xe, ye, mode;
        const char *text;
    };
    const row rows[] = {
        {1, 1, 80, 1, 0, "ab\r"},          // trailing blanks become one line end
        {1, 2, 80, 2, 0, full},            // a full row runs on: no line end
        {5, 3, 5, 3, 1, "foo_bar"},        // the underscore joins, the hyphen does not
        {9, 3, 9, 3, 1, "baz"},
        {8, 3, 8, 3, 1, "-"},              // a lone separator is its own word
        {2, 4, 2, 4, 2, "one two\r"},      // a line
        {1, 1, 2, 2, 0, "ab\rab"},         // reading order over rows
        {2, 2, 1, 1, 0, "ab\rab"},         // ends given backwards
        {0, 0, 0, 0, 0, "Z"},              // 0 wraps to the last column and row
        {65535, 65535, 65535, 65535, 0, "Z"},
        {80, 25, 0, 0, 1, "Z"},
    };
    for (const row &r : rows) {
        CHECK(select_span(r.xs, r.ys, r.xe, r.ye, r.mode) == 0);
        char got[512];
        CHECK(pasted(got, sizeof got) == (long)strlen(r.text));
        CHECK(streq(got, r.text));
    }
    // The same span again: accepted, the text unchanged.
    CHECK(select_span(1, 1, 80, 1, 0) == 0);
    CHECK(select_span(1, 1, 80, 1, 0) == 0);
    char got[512];
    CHECK(pasted(got, sizeof got) == 3 && streq(got, "ab\r"));
    return 0;
}

int bad_requests_get_their_error_and_keep_the_text()
{
    CHECK(open_tty1());
    draw_screen();
    CHECK(select_span(1, 4, 3, 4, 0) == 0); // "one"

    struct row {
        unsigned short mode;
        long result;
    };
    const row rows[] = {
        {5, -EINVAL}, {6, -EINVAL}, {15, -EINVAL},
        {16, -EINVAL}, // a mouse report while no application asked for them
        {3, 0},        // the pointer only
        {4, 0},        // clear: the highlight goes, the text stays for pasting
    };
    for (const row &r : rows) {
        CHECK(select_span(1, 2, 80, 2, r.mode) == r.result);
        char got[128];
        CHECK(pasted(got, sizeof got) == 3 && streq(got, "one"));
    }

    // A request that runs into an unmapped page: -EFAULT, nothing changed.
    char *page = (char *)sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK(page != (char *)MAP_FAILED);
    CHECK(sys_munmap(page + 4096, 4096) == 0);
    char *edge = page + 4096 - 5; // sub-command and four bytes of the record
    edge[0] = CONSCTL_SET_SELECTION;
    edge[1] = 1, edge[2] = 0, edge[3] = 1, edge[4] = 0;
    CHECK(ioctl(tty1, TTY_CONSOLE_CONTROL, edge) == -EFAULT);
    CHECK(ioctl(tty1, TTY_CONSOLE_CONTROL, page + 4096) == -EFAULT);
    // Word classes: the 32 bytes start 4 after the sub-command.
    char *lut = page + 4096 - 20;
    lut[0] = CONSCTL_LOAD_WORD_CLASSES;
    CHECK(ioctl(tty1, TTY_CONSOLE_CONTROL, lut) == -EFAULT);
    char got[128];
    CHECK(pasted(got, sizeof got) == 3 && streq(got, "one"));
    CHECK(select_span(5, 3, 5, 3, 1) == 0);
    CHECK(pasted(got, sizeof got) == 7 && streq(got, "foo_bar"));
    sys_munmap(page, 4096);

    // A table that makes the hyphen a word character joins the words.
    unsigned char req[36] = {CONSCTL_LOAD_WORD_CLASSES};
    unsigned int *bits = (unsigned int *)(req + 4);
    bits[1] = 0x03FF0000u | (1u << ('-' - 32));
    bits[2] = 0x87FFFFFEu;
    bits[3] = 0x07FFFFFEu;
    CHECK(ioctl(tty1, TTY_CONSOLE_CONTROL, req) == 0);
    CHECK(select_span(5, 3, 5, 3, 1) == 0);
    CHECK(pasted(got, sizeof got) == 11 && streq(got, "foo_bar-baz"));
    bits[1] = 0x03FF0000u; // back to the default classes
    CHECK(ioctl(tty1, TTY_CONSOLE_CONTROL, req) == 0);
    return 0;
}

// With mouse reports asked for by the application, the report flag sends
// the button and the (clamped, 0-based) start cell as terminal input
// instead of selecting; without them it is an unknown mode.
int mouse_reports_replace_selecting()
{
    CHECK(open_tty1());
    draw_screen();
    CHECK(select_span(1, 4, 3, 4, 0) == 0); // "one"
    put("\033[?1000h");
    struct row {
        unsigned short xs, ys, mode;
        unsigned char butt, x, y;
    };
    const row rows[] = {
        {5, 3, 16 | 2, 2, 4, 2},
        {1, 1, 16, 0, 0, 0},
        {0, 0, 31, 15, kCols - 1, kRows - 1},  // 0 wraps to the last cell
        {300, 2, 17, 1, kCols - 1, 1},         // clamped to the last column
    };
    for (const row &r : rows) {
        char junk[64];
        drain(junk, sizeof junk);
        CHECK(select_span(r.xs, r.ys, r.xs, r.ys, r.mode) == 0);
        // The report is queued as input and delivered by the flip work:
        // wait for its six bytes (the bound means "hung").
        char got[16];
        long n = 0;
        for (long polls = 0; n < 6 && polls < (1l << 20); polls++) {
            long r = sys_read(tty1, got + n, (size_t)(6 - n));
            if (r > 0)
                n += r;
            else
                sys_yield();
        }
        CHECK(n == 6);
        CHECK(drain(got + 6, sizeof got - 6) == 0);
        CHECK(got[0] == 033 && got[1] == '[' && got[2] == 'M');
        CHECK((unsigned char)got[3] == r.butt + 32 && (unsigned char)got[4] == r.x + 33 &&
              (unsigned char)got[5] == r.y + 33);
    }
    put("\033[?1000l");
    CHECK(select_span(5, 3, 5, 3, 16 | 2) == -EINVAL);
    char got[64];
    CHECK(pasted(got, sizeof got) == 3 && streq(got, "one"));
    return 0;
}

// The whole screen as one selection: 25 full rows, 2000 bytes.
void fill_screen(char c)
{
    put("\033[H\033[2J");
    char row[kCols + 1];
    memset(row, c, kCols);
    row[kCols] = 0;
    for (int r = 1; r <= kRows; r++) {
        char pos[16];
        char num[8];
        join_into(pos, sizeof pos, "\033[", utoa((unsigned long)r, num), ";1H");
        put(pos);
        put(row);
    }
}

int paster(long n)
{
    for (long i = 0; i < n; i++)
        if (paste() != 0)
            return 10 + (int)i;
    return 0;
}

// Reads the pasted stream one small piece at a time until total bytes
// arrived (a bound of 2^20 polls with yields in between means "hung").
long read_slowly(char *buf, long total)
{
    long n = 0;
    for (long polls = 0; n < total && polls < (1l << 20); polls++) {
        long r = sys_read(tty1, buf + n, (size_t)(total - n < 16 ? total - n : 16));
        if (r > 0)
            n += r;
        else
            sys_yield();
    }
    return n;
}

// Waits until tty1's input holds at least n bytes (a bound of 2^20 polls
// with yields in between means "hung").
bool queued_at_least(long n)
{
    for (long polls = 0; polls < (1l << 20); polls++) {
        int q = 0;
        if (ioctl(tty1, TTY_INPUT_QUEUED, &q) < 0)
            return false;
        if (q >= n)
            return true;
        sys_yield();
    }
    return false;
}

int paste_into_a_slow_reader_delivers_everything()
{
    CHECK(open_tty1());
    fill_screen('s');
    CHECK(select_span(1, 1, kCols, kRows, 0) == 0);
    char junk[256];
    drain(junk, sizeof junk);

    // Three screens (6000 bytes) do not fit the input queue: the paster
    // sleeps until the reader makes room.
    long pid = spawn(paster, 3);
    CHECK(pid > 0);
    CHECK(queued_at_least(2 * kCols * kRows));
    CHECK(wait_task_sleeping(pid));
    static char buf[3 * kCols * kRows + 16];
    CHECK(read_slowly(buf, 3 * kCols * kRows) == 3 * kCols * kRows);
    CHECK(exited_with(reap(pid), 0));
    for (long i = 0; i < 3 * kCols * kRows; i++)
        CHECK(buf[i] == 's');
    CHECK(drain(junk, sizeof junk) == 0);
    return 0;
}

int a_new_selection_while_a_paste_waits()
{
    CHECK(open_tty1());
    fill_screen('o');
    CHECK(select_span(1, 1, kCols, kRows, 0) == 0);
    char junk[256];
    drain(junk, sizeof junk);

    const long len = kCols * kRows;
    long pid = spawn(paster, 3);
    CHECK(pid > 0);
    // Two pastes delivered, the third waits on the full queue.
    CHECK(queued_at_least(2 * len));
    CHECK(wait_task_sleeping(pid));

    // Replace the text under the waiting paste, several times.
    for (int round = 0; round < 8; round++) {
        fill_screen(round & 1 ? 'n' : 'm');
        CHECK(select_span(1, 1, kCols, kRows, 0) == 0);
        CHECK(select_span(1, 1, kCols, kRows - 1, 0) == 0);
    }
    fill_screen('n');
    CHECK(select_span(1, 1, kCols, kRows, 0) == 0);

    static char buf[3 * kCols * kRows + 16];
    CHECK(read_slowly(buf, 3 * len) == 3 * len);
    CHECK(exited_with(reap(pid), 0));
    // Each paste delivers one whole text: the old one for the pastes that
    // had begun, the new one for those begun after.
    CHECK(buf[0] == 'o' && buf[len] == 'o');
    for (long k = 0; k < 3; k++) {
        char c = buf[k * len];
        CHECK(c == 'o' || c == 'n');
        for (long i = 0; i < len; i++)
            CHECK(buf[k * len + i] == c);
    }
    CHECK(drain(junk, sizeof junk) == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

} // namespace

CASES({"selections_copy_the_spans_asked_for", selections_copy_the_spans_asked_for},
      {"bad_requests_get_their_error_and_keep_the_text", bad_requests_get_their_error_and_keep_the_text},
      {"mouse_reports_replace_selecting", mouse_reports_replace_selecting},
      {"paste_into_a_slow_reader_delivers_everything", paste_into_a_slow_reader_delivers_everything},
      {"a_new_selection_while_a_paste_waits", a_new_selection_while_a_paste_waits})
