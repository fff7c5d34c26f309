// Hostile policy streams through ".replace" (t_oz_blob; profiles in
// policy/ostrand-tests/blob.prof and blob-complain.prof).  The enforcing
// profile is installed first; then every truncation of the complain
// version's stream, and a table of bent copies of it, are written: each is
// refused with its error, its record (info, error, name, offset) is in the
// kernel log, and the installed profile is still the enforcing one.
#include "oz.h"

namespace {

constexpr const char *installed = "\n/oz/blob/p (enforce)\n";

char stream[1 << 14];
long stream_len;
char bent[1 << 15];

const char *find_bytes(const char *hay, long len, const char *needle, long n)
{
    for (long i = 0; i + n <= len; i++)
        if (!memcmp(hay + i, needle, n))
            return hay + i;
    return nullptr;
}

bool still_installed()
{
    static char text[16384];
    if (oz::listing(text, sizeof text) <= 0)
        return false;
    const char *p = text;
    size_t n = strlen(installed);
    for (; *p; p++)
        if (!memcmp(p, installed, n))
            return true;
    print("the installed profile changed\n");
    return false;
}

bool setup()
{
    if (oz::policy_file(".replace", "aux/blob.bin") != 0)
        return false;
    stream_len = oz::read_bytes("/etc/ostrand/aux/blob-complain.bin", stream, sizeof stream);
    return stream_len > 64 && still_installed();
}

char *error_field(char *out, size_t size, int err)
{
    char num[16];
    return join_into(out, size, "error=-", utoa(err, num));
}

// Where the profile's name ends: after the 16-byte "version" element, the
// "profile" group's opening (its name element and the code) and the
// string's code and length.
long name_end()
{
    const char *p = stream + 16 + 12;
    if (p[0] != 5)
        return -1;
    long n = (unsigned char)p[1] | (unsigned char)p[2] << 8;
    return 16 + 12 + 3 + n;
}

// Every truncation: the "version" element cut gives no interface version;
// anything later, a profile that cannot be unpacked, named once its name
// was read, at the offset the reader stopped.
int every_truncation()
{
    CHECK(setup());
    long named = name_end();
    CHECK(named > 28);
    int bad = 0;
    for (long len = 1; len < stream_len && bad < 5; len++) {
        oz::mark();
        long rc = oz::policy_write(".replace", stream, len);
        bool header = len < 16;
        long want = header ? -EPROTONOSUPPORT : -EPROTO;
        char err[24];
        error_field(err, sizeof err, header ? EPROTONOSUPPORT : EPROTO);
        const char *info = header ? "info=\"invalid profile format\"" : "info=\"failed to unpack profile\"";
        const char *name = header ? "ostrand=\"STATUS\"" : len < named ? "name=\"unknown\"" : "name=\"/oz/blob/p\"";
        const char *rec[] = {"ostrand=\"STATUS\"", info, err, name, nullptr};
        char text[1024];
        bool ok = rc == want && oz::find_record(rec, text, sizeof text) &&
                  contains(text, " offset=") != header && still_installed();
        if (!ok) {
            print_num("truncated to", len);
            print_num("  result", rc);
            bad++;
        }
    }
    CHECK(bad == 0);
    // The whole stream replaces.
    CHECK(oz::policy_write(".replace", stream, stream_len) == stream_len);
    CHECK(!still_installed());
    CHECK(oz::policy_file(".replace", "aux/blob.bin") == 0);
    return 0;
}

// A bent copy of the stream: the bytes after the first `anchor` (plus
// `skip`) overwritten by `bytes`.
struct bend {
    const char *what;
    const char *anchor;
    int anchor_len;
    int skip;
    const char *bytes;
    int count;
    long rc;
    const char *info;
};

const bend bends[] = {
    {"no version", "version", 8, -8, "Version", 7, -EPROTONOSUPPORT, "invalid profile format"},
    {"file start beyond the states", "dfa_start", 10, 1, "\x00\xff\xff\x00", 4, -EPROTO,
     "failed to unpack profile"},
    {"x-table of 13", "xtable", 7, 2, "\x0d\x00", 2, -EPROTO, "failed to unpack profile"},
    {"x-table name starting with a blank", "xtable", 7, 7, " ", 1, -EPROTO, "failed to unpack profile"},
    {"x-table name with an inner NUL", "xtable", 7, 10, "\x00", 1, -EPROTO, "failed to unpack profile"},
    {"rlimits of 17", "rlimits", 8, 7, "\x11\x00", 2, -EPROTO, "failed to unpack profile"},
};

int bent_streams()
{
    CHECK(setup());
    for (const bend &b : bends) {
        print("  ");
        print(b.what);
        print("\n");
        memcpy(bent, stream, stream_len);
        const char *a = find_bytes(bent, stream_len, b.anchor, b.anchor_len);
        CHECK(a);
        char *at = bent + (a - bent) + b.anchor_len + b.skip;
        CHECK(at >= bent && at + b.count <= bent + stream_len);
        memcpy(at, b.bytes, b.count);
        oz::mark();
        CHECK(oz::expect(b.what, oz::policy_write(".replace", bent, stream_len), b.rc));
        char info[64], err[24];
        join_into(info, sizeof info, "info=\"", b.info, "\"");
        const char *rec[] = {"ostrand=\"STATUS\"", info, error_field(err, sizeof err, -b.rc), nullptr};
        CHECK(oz::find_record(rec));
        CHECK(still_installed());
    }
    return 0;
}

// Two units: the second without "version" is refused when the first
// carried another version than 5.
int later_unit_without_version()
{
    CHECK(setup());
    memcpy(bent, stream, stream_len);
    const char *v = find_bytes(bent, 16, "version", 8);
    CHECK(v && v[8] == 2);
    bent[(v - bent) + 9] = 6;
    memcpy(bent + stream_len, stream + 16, stream_len - 16);
    oz::mark();
    CHECK(oz::expect("two units", oz::policy_write(".replace", bent, 2 * stream_len - 16), -EPROTONOSUPPORT));
    const char *rec[] = {"ostrand=\"STATUS\"", "info=\"unsupported interface version\"", nullptr};
    CHECK(oz::find_record(rec));
    CHECK(still_installed());
    return 0;
}

const user_case cases[] = {
    {"every_truncation", every_truncation},
    {"bent_streams", bent_streams},
    {"later_unit_without_version", later_unit_without_version},
};

} // namespace

int main(int argc, char **argv, char **)
{
    run_cases("t_oz_blob", cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
