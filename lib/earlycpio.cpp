// The cpio "newc" search of <tovix/earlycpio.h>.  It runs at boot, before
// the allocators, on an archive nobody has checked: every field is
// parsed strictly and every offset it yields is checked against the
// archive's end in 64-bit arithmetic, which no 32-bit field can wrap.
// Anything malformed ends the search as "not found".
#include <tovix/earlycpio.h>
#include <tovix/export.h>
#include <tovix/hexdump.h>
#include <tovix/printk.h>
#include <tovix/string.h>

namespace {

// The header's fields after the magic, in their order in the header.
enum cpio_fields {
    C_MAGIC,
    C_INO,
    C_MODE,
    C_UID,
    C_GID,
    C_NLINK,
    C_MTIME,
    C_FILESIZE,
    C_MAJ,
    C_MIN,
    C_RMAJ,
    C_RMIN,
    C_NAMESIZE,
    C_CHKSUM,
    C_NFIELDS
};

// Six characters of magic, then 8 hexadecimal characters per field.
constexpr size_t kMagicLen = 6;
constexpr size_t kHeaderLen = kMagicLen + 8 * (C_NFIELDS - 1);
static_assert(kHeaderLen == 110);

constexpr u32 kMagicNewc = 0x070701;
constexpr u32 kMagicNewcCrc = 0x070702;
constexpr u32 kModeTypeMask = 0170000;
constexpr u32 kModeRegular = 0100000;

constexpr u64 align4(u64 off) { return (off + 3) & ~u64(3); }

// The header at `p` (kHeaderLen bytes readable) into `field`; false at
// the first character that is not a hexadecimal digit.
bool parse_header(const char *p, u32 field[C_NFIELDS])
{
    for (int f = 0; f < C_NFIELDS; f++) {
        size_t digits = f == C_MAGIC ? kMagicLen : 8;
        u32 v = 0;
        for (size_t i = 0; i < digits; i++) {
            int d = hex_to_bin(*p++);
            if (d < 0)
                return false;
            v = (v << 4) | (u32)d;
        }
        field[f] = v;
    }
    return true;
}

} // namespace

extern "C" {

struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
    struct cpio_data cd = {nullptr, 0, ""};
    const char *archive = static_cast<const char *>(data);
    const size_t pathlen = strlen(path);
    u64 off = 0;

    while (len - off > kHeaderLen) {
        // Entries start on 4-byte boundaries; zeros between them are padding.
        if (!archive[off]) {
            off += 4;
            continue;
        }
        u32 field[C_NFIELDS];
        if (!parse_header(archive + off, field))
            break;
        if (field[C_MAGIC] != kMagicNewc && field[C_MAGIC] != kMagicNewcCrc)
            break;

        const u64 name = off + kHeaderLen;
        const u64 body = align4(name + field[C_NAMESIZE]);
        const u64 next = align4(body + field[C_FILESIZE]);
        if (next > len)
            break;

        const char *entry_name = archive + name;
        if ((field[C_MODE] & kModeTypeMask) == kModeRegular && field[C_NAMESIZE] >= pathlen &&
            !memcmp(entry_name, path, pathlen)) {
            *nextoff = (long)next;
            // The rest of the name ends at its NUL or at the end of the
            // name field, whichever comes first.
            const char *rest = entry_name + pathlen;
            size_t restlen = strnlen(rest, field[C_NAMESIZE] - pathlen);
            if (restlen >= (size_t)MAX_CPIO_FILE_NAME) {
                // Bounded: a name field without its NUL may end the archive.
                pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n",
                        (int)strnlen(entry_name, field[C_NAMESIZE]), entry_name, MAX_CPIO_FILE_NAME);
                restlen = MAX_CPIO_FILE_NAME - 1;
            }
            memcpy(cd.name, rest, restlen);
            cd.name[restlen] = '\0';
            cd.data = const_cast<char *>(archive + body);
            cd.size = field[C_FILESIZE];
            return cd;
        }
        off = next;
    }
    return cd;
}
EXPORT_SYMBOL(find_cpio_data);

} // extern "C"
