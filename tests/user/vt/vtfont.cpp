// Writes the font a console shows, as the console reports it through
// CON_FONT_OP get, to a file: 32-byte glyph slots, the charcount of them.
// For the sessions that read the screen back from a screen dump with the
// guest's own font.  Prints "vtfont: WIDTHxHEIGHT COUNT".
//   vtfont TTY FILE
#include "runtime/ulib.h"

#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/kd.h>

namespace {

unsigned char glyphs[FONT_GET_BUFFER];

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc != 3) {
        print("usage: vtfont TTY FILE\n");
        return 2;
    }
    long tty = sys_open(argv[1], O_RDONLY | O_NOCTTY);
    if (tty < 0) {
        print_num("vtfont: open", tty);
        return 1;
    }
    console_font_op op = {};
    op.op = KD_FONT_OP_GET;
    op.width = MAX_FONT_WIDTH;
    op.height = MAX_FONT_HEIGHT;
    op.charcount = 512;
    op.data = glyphs;
    long rc = sys(__NR_ioctl, tty, CON_FONT_OP, L(&op));
    if (rc != 0) {
        print_num("vtfont: CON_FONT_OP get", rc);
        return 1;
    }
    long out = sys_open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        print_num("vtfont: create", out);
        return 1;
    }
    const unsigned long size = op.charcount * 32ul;
    for (unsigned long done = 0; done < size;) {
        long n = sys_write(out, glyphs + done, size - done);
        if (n <= 0) {
            print_num("vtfont: write", n);
            return 1;
        }
        done += n;
    }
    char buf[24];
    print("vtfont: ");
    print(utoa(op.width, buf));
    print("x");
    print(utoa(op.height, buf));
    print(" ");
    print(utoa(op.charcount, buf));
    print("\n");
    return 0;
}
