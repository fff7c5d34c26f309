// A tmpfs write/read-back checker for the memory-pressure sessions: files
// in one directory are written page by page, then, round after round,
// every page is read back and written again as the next generation, while
// whatever else runs pushes the file's pages out to swap and back.  A
// write or read of a page that swap gave back unreadable fails with -EIO;
// a page that comes back as another page, as an older generation (a lost
// write), torn or as zeros (the page itself lost) is caught by its stamp.
//
//     h_tmpfs_check DIR FILES PAGES ROUNDS
//
// makes FILES files of PAGES pages in DIR and runs ROUNDS rounds over
// them, then removes them.  One line at the end counts what was done and
// every kind of failure; the first few failures are shown as they happen.
// The exit status is 0 only when nothing failed.
#include "runtime/ulib.h"
#include "swap/page_stamp.h"

namespace {

constexpr long PG = 4096;
constexpr int MAX_FILES = 16;
constexpr int SHOWN = 8; // failures printed one by one

long pwrite(int fd, const void *b, size_t n, long off) { return sys(__NR_pwrite64, fd, L(b), (long)n, off, 0); }
long pread(int fd, void *b, size_t n, long off) { return sys(__NR_pread64, fd, L(b), (long)n, off, 0); }

enum verdict { intact, older, elsewhere, torn, zeros };

bool all_zero(const unsigned *w)
{
    for (unsigned i = 0; i < PAGE_STAMP_WORDS; i++)
        if (w[i])
            return false;
    return true;
}

verdict judge(const unsigned *w, unsigned file, unsigned long page, unsigned gen)
{
    if (all_zero(w))
        return zeros;
    if (w[0] != file || w[1] != (unsigned)page)
        return elsewhere;
    if (!page_stamp_intact(w, file, page, w[2]))
        return torn;
    return w[2] == gen ? intact : older;
}

struct counts {
    long writes, reads;
    long write_eio, read_eio, other_errors, short_transfers;
    long older, elsewhere, torn, zeros;
} c;

int failures()
{
    return (int)(c.write_eio + c.read_eio + c.other_errors + c.short_transfers + c.older + c.elsewhere + c.torn +
                 c.zeros);
}

// Prints " <label> <number>" (a negative number with its sign).
void field(const char *label, long v)
{
    char digits[16];
    print(" ");
    print(label);
    print(v < 0 ? " -" : " ");
    print(utoa((unsigned long)(v < 0 ? -v : v), digits));
}

void show(const char *what, int file, unsigned long page, unsigned gen, long detail)
{
    if (failures() > SHOWN)
        return;
    print("tmpfs-check: ");
    print(what);
    field("file", file);
    field("page", (long)page);
    field("generation", gen);
    field("got", detail);
    print("\n");
}

// A transfer's result sorted into the counts: true when the page moved.
bool transferred(long r, long *eio, const char *what, int file, unsigned long page, unsigned gen)
{
    if (r == PG)
        return true;
    if (r == -EIO)
        (*eio)++;
    else if (r < 0)
        c.other_errors++;
    else
        c.short_transfers++;
    show(what, file, page, gen, r);
    return false;
}

bool write_page(int fd, int file, unsigned long page, unsigned gen)
{
    alignas(4096) static unsigned out[PAGE_STAMP_WORDS];
    page_stamp(out, (unsigned)file, page, gen);
    c.writes++;
    return transferred(pwrite(fd, out, PG, (long)(page * PG)), &c.write_eio, "write failed:", file, page, gen);
}

void check_page(int fd, int file, unsigned long page, unsigned gen)
{
    alignas(4096) static unsigned in[PAGE_STAMP_WORDS];
    c.reads++;
    if (!transferred(pread(fd, in, PG, (long)(page * PG)), &c.read_eio, "read failed:", file, page, gen))
        return;
    switch (judge(in, (unsigned)file, page, gen)) {
    case intact:
        return;
    case older:
        c.older++;
        show("an older generation:", file, page, gen, in[2]);
        return;
    case elsewhere:
        c.elsewhere++;
        show("another page:", file, page, gen, (long)in[1]);
        return;
    case zeros:
        c.zeros++;
        show("zeros (a lost page):", file, page, gen, 0);
        return;
    case torn:
        c.torn++;
        show("torn:", file, page, gen, (long)in[2]);
        return;
    }
}

long number(const char *s)
{
    long v = 0;
    if (!*s)
        return -1;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return -1;
        v = v * 10 + (*s - '0');
    }
    return v;
}

} // namespace

int main(int argc, char **argv, char **)
{
    long files = argc == 5 ? number(argv[2]) : -1, pages = argc == 5 ? number(argv[3]) : -1,
         rounds = argc == 5 ? number(argv[4]) : -1;
    if (files < 1 || files > MAX_FILES || pages < 1 || rounds < 0) {
        print("usage: h_tmpfs_check DIR FILES(1-16) PAGES ROUNDS\n");
        return 2;
    }
    int fds[MAX_FILES];
    char path[256];
    size_t dir_len = strlen(argv[1]);
    if (dir_len > sizeof(path) - 8)
        return 2;
    memcpy(path, argv[1], dir_len);
    for (int f = 0; f < files; f++) {
        char digits[8];
        path[dir_len] = '/';
        path[dir_len + 1] = 'f';
        const char *d = utoa((unsigned long)f, digits);
        memcpy(path + dir_len + 2, d, strlen(d) + 1);
        long fd = sys_open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) {
            print_num("tmpfs-check: cannot create a file: ", fd);
            return 2;
        }
        fds[f] = (int)fd;
    }

    // Generation 0 goes in; each round reads back the one before and
    // writes the next, page by page across the files.
    for (int f = 0; f < files; f++)
        for (long p = 0; p < pages; p++)
            write_page(fds[f], f, (unsigned long)p, 0);
    for (long r = 1; r <= rounds; r++)
        for (long p = 0; p < pages; p++)
            for (int f = 0; f < files; f++) {
                check_page(fds[f], f, (unsigned long)p, (unsigned)(r - 1));
                write_page(fds[f], f, (unsigned long)p, (unsigned)r);
            }
    for (int f = 0; f < files; f++)
        for (long p = 0; p < pages; p++)
            check_page(fds[f], f, (unsigned long)p, (unsigned)rounds);

    for (int f = 0; f < files; f++) {
        sys_close(fds[f]);
        char digits[8];
        const char *d = utoa((unsigned long)f, digits);
        memcpy(path + dir_len + 2, d, strlen(d) + 1);
        sys_unlink(path);
    }
    print("tmpfs-check:");
    field("files", files);
    field("pages", pages);
    field("rounds", rounds);
    field("writes", c.writes);
    field("reads", c.reads);
    field("write-EIO", c.write_eio);
    field("read-EIO", c.read_eio);
    field("other-errors", c.other_errors);
    field("short", c.short_transfers);
    field("older", c.older);
    field("elsewhere", c.elsewhere);
    field("torn", c.torn);
    field("zeros", c.zeros);
    print("\n");
    return failures() ? 1 : 0;
}
