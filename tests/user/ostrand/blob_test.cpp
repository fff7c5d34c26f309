// Hostile policy streams through ".replace" (t_oz_blob; profiles in
// policy/ostrand-tests/blob.prof and blob-complain.prof).  The enforcing
// profile is installed first; then every truncation of the complain
// version's stream, and a table of bent copies of it, are written: each is
// refused with its error, its record (info, error, name, offset) is in the
// kernel log, and the installed profile is still the enforcing one.  The
// bent copies again without the load-time verification, and a stream
// whose later header names another namespace.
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

// The stream's units: each starts with the 16-byte "version" element; a
// unit's profile name ends after that element, the "profile" group's
// opening (its name element and the code) and the string's code and
// length.
struct unit {
    long start;
    long name_end;
    char name[64];
};
unit units[8];
int unit_count;

bool find_units()
{
    static const char version[] = "\x04\x08\x00version\x00\x02";
    unit_count = 0;
    for (long at = 0; at + 16 <= stream_len && unit_count < 8; at++) {
        if (memcmp(stream + at, version, 12) != 0)
            continue;
        const char *p = stream + at + 16 + 12;
        long n = (unsigned char)p[1] | (unsigned char)p[2] << 8;
        if (p[0] != 5 || n < 2 || n > 63)
            return false;
        unit &u = units[unit_count++];
        u.start = at;
        u.name_end = at + 16 + 12 + 3 + n;
        memcpy(u.name, p + 3, n);
        at = u.name_end;
    }
    return unit_count > 0 && units[0].start == 0;
}

// Every truncation.  One that ends where a unit ends is a whole stream and
// replaces.  Inside the first "version" element there is no interface
// version (an offset once the element's number was begun: a number cut
// short leaves the reader where it stopped); anything later is a profile
// that cannot be unpacked, named once its name was read.
int every_truncation()
{
    CHECK(setup());
    CHECK(find_units());
    CHECK(unit_count >= 2); // the hat follows its parent
    int bad = 0;
    for (long len = 1; len < stream_len && bad < 5; len++) {
        const unit *u = &units[0];
        bool boundary = false;
        for (int i = 0; i < unit_count; i++) {
            if (units[i].start == len)
                boundary = true;
            if (units[i].start < len)
                u = &units[i];
        }
        oz::mark();
        long rc = oz::policy_write(".replace", stream, len);
        if (boundary) {
            bool ok = rc == len && oz::policy_file(".replace", "aux/blob.bin") == 0 && still_installed();
            if (!ok) {
                print_num("whole units up to", len);
                print_num("  result", rc);
                bad++;
            }
            continue;
        }
        bool header = u == &units[0] && len < 16;
        long want = header ? -EPROTONOSUPPORT : -EPROTO;
        char err[24], name[96];
        error_field(err, sizeof err, header ? EPROTONOSUPPORT : EPROTO);
        const char *info = header ? "info=\"invalid profile format\"" : "info=\"failed to unpack profile\"";
        join_into(name, sizeof name, "name=\"", header ? "" : len < u->name_end ? "unknown" : u->name, "\"");
        const char *rec[] = {"ostrand=\"STATUS\"", info, err, header ? info : name, nullptr};
        char text[1024];
        bool ok = rc == want && oz::find_record(rec, text, sizeof text) &&
                  contains(text, " offset=") == (len >= 12) && still_installed();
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
// `checked`: refused whatever "paranoid_load" says (the stream's own
// layout, and start states, which every later match would read from).
struct bend {
    const char *what;
    const char *anchor;
    int anchor_len;
    int skip;
    const char *bytes;
    int count;
    long rc;
    const char *info;
    bool checked;
};

const bend bends[] = {
    {"no version", "version", 8, -8, "Version", 7, -EPROTONOSUPPORT, "invalid profile format", true},
    {"file start beyond the states", "dfa_start", 10, 1, "\x00\xff\xff\x00", 4, -EPROTO,
     "failed to unpack profile", true},
    {"x-table of 13", "xtable", 7, 2, "\x0d\x00", 2, -EPROTO, "failed to unpack profile", true},
    {"x-table name starting with a blank", "xtable", 7, 7, " ", 1, -EPROTO, "failed to unpack profile", true},
    {"x-table name with an inner NUL", "xtable", 7, 10, "\x00", 1, -EPROTO, "failed to unpack profile", true},
    {"rlimits of 17", "rlimits", 8, 7, "\x11\x00", 2, -EPROTO, "failed to unpack profile", true},
};

bool bend_copy(const bend &b)
{
    memcpy(bent, stream, stream_len);
    const char *a = find_bytes(bent, stream_len, b.anchor, b.anchor_len);
    if (!a)
        return false;
    char *at = bent + (a - bent) + b.anchor_len + b.skip;
    if (at < bent || at + b.count > bent + stream_len)
        return false;
    memcpy(at, b.bytes, b.count);
    return true;
}

// Without the load-time verification the same streams load or are
// refused with their errors, the checked ones refused still, and nothing
// warns or oopses.
int bent_streams_unverified()
{
    CHECK(setup());
    CHECK(oz::param_set("paranoid_load", "0") > 0);
    clear_kernel_log();
    int bad = 0;
    for (const bend &b : bends) {
        CHECK(bend_copy(b));
        long rc = oz::policy_write(".replace", bent, stream_len);
        if (rc == stream_len && !b.checked)
            rc = oz::policy_file(".replace", "aux/blob.bin") == 0 ? b.rc : -EIO;
        if (!oz::expect(b.what, rc, b.rc))
            bad++;
    }
    oz::param_set("paranoid_load", "1");
    CHECK(bad == 0);
    CHECK(still_installed());
    CHECK(!kernel_log_warned());
    return 0;
}

// An exec rule naming x-table entry 1 of a table cut to one entry (its
// count 1, its second name taken out): refused by the load-time
// verification, loaded without it, and then an exec through either rule
// finds no profile (neither target is loaded).
int xtable_index_out_of_range()
{
    CHECK(setup());
    const char *x = find_bytes(stream, stream_len, "xtable", 7);
    CHECK(x);
    long table = (x - stream) + 7; // STRUCT, ARRAY, count, then the names
    CHECK(stream[table + 1] == 11 && stream[table + 2] == 2 && stream[table + 4] == 5);
    long second = table + 4 + 3 + (unsigned char)stream[table + 5];
    long second_len = 3 + (unsigned char)stream[second + 1];
    CHECK(stream[second] == 5);
    memcpy(bent, stream, second);
    bent[table + 2] = 1;
    memcpy(bent + second, stream + second + second_len, stream_len - second - second_len);
    long len = stream_len - second_len;
    oz::mark();
    CHECK(oz::expect("verified", oz::policy_write(".replace", bent, len), -EPROTO));
    const char *rec[] = {"ostrand=\"STATUS\"", "info=\"Invalid named transition\"", "error=-71", nullptr};
    CHECK(oz::find_record(rec));
    CHECK(still_installed());
    CHECK(oz::param_set("paranoid_load", "0") > 0);
    long rc = oz::policy_write(".replace", bent, len);
    oz::param_set("paranoid_load", "1");
    CHECK(oz::expect("unverified", rc, len));
    // Under it, the exec through the entry past the table finds no profile
    // (and reads nothing past the table).
    clear_kernel_log();
    for (const char *p : {"/oz/blob/pcopy", "/oz/blob/x1", "/oz/blob/x2"})
        CHECK(oz::place_copy(p) == 0);
    for (const char *target : {"/oz/blob/x1", "/oz/blob/x2"}) {
        const char *const argv[] = {"/oz/blob/pcopy", "exec", target, nullptr};
        CHECK(oz::expect(target, oz::run_copy("/oz/blob/pcopy", argv), -ENOENT));
    }
    CHECK(!kernel_log_warned());
    CHECK(oz::policy_file(".replace", "aux/blob.bin") == 0);
    CHECK(still_installed());
    return 0;
}

// A later header naming another namespace is recorded, and the stream goes
// on into the first one: both profiles land in "ozns".
int namespace_change()
{
    static char both[1 << 15];
    long a = oz::read_bytes("/etc/ostrand/load/ns.bin", both, sizeof both);
    CHECK(a > 0);
    long b = oz::read_bytes("/etc/ostrand/load/ns2.bin", both + a, sizeof both - a);
    CHECK(b > 0);
    oz::mark();
    CHECK(oz::expect("two namespaces", oz::policy_write(".replace", both, a + b), a + b));
    const char *rec[] = {"ostrand=\"STATUS\"", "info=\"invalid ns change\"", "error=-93", nullptr};
    CHECK(oz::find_record(rec));
    static char text[16384];
    CHECK(oz::listing(text, sizeof text) > 0);
    CHECK(contains(text, "\n:ozns:///oz/ns2/prof (enforce)\n"));
    CHECK(contains(text, "\n:ozns2:///oz/ns2/prof (enforce)\n"));
    const char moved[] = ":ozns:/oz/ns2/prof";
    CHECK(oz::remove_profile(moved) == (long)sizeof moved - 1);
    CHECK(oz::listing(text, sizeof text) > 0);
    CHECK(!contains(text, "\n:ozns:///oz/ns2/prof (enforce)\n"));
    return 0;
}

int bent_streams()
{
    CHECK(setup());
    for (const bend &b : bends) {
        print("  ");
        print(b.what);
        print("\n");
        CHECK(bend_copy(b));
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
// carried another version than 5.  (The first unit of the stream, its
// version bent, then its profile record again without a header.)
int later_unit_without_version()
{
    CHECK(setup());
    CHECK(find_units() && unit_count >= 2);
    long first = units[1].start;
    memcpy(bent, stream, first);
    const char *v = find_bytes(bent, 16, "version", 8);
    CHECK(v && v[8] == 2);
    bent[(v - bent) + 9] = 6;
    memcpy(bent + first, stream + 16, first - 16);
    oz::mark();
    CHECK(oz::expect("two units", oz::policy_write(".replace", bent, 2 * first - 16), -EPROTONOSUPPORT));
    const char *rec[] = {"ostrand=\"STATUS\"", "info=\"unsupported interface version\"", nullptr};
    CHECK(oz::find_record(rec));
    CHECK(still_installed());
    return 0;
}

// The first automaton's table `id` in the stream (its 12-byte header), or
// -1.  Table-set numbers are big-endian; each table is padded to 8 bytes.
long dfa_table(int id)
{
    const char *m = find_bytes(stream, stream_len, "\x1b\x5e\x78\x3d", 4);
    if (!m)
        return -1;
    auto be = [](const char *p, int n) {
        u32 v = 0;
        for (int i = 0; i < n; i++)
            v = v << 8 | (unsigned char)p[i];
        return v;
    };
    long at = (m - stream) + be(m + 4, 4);
    while (at + 12 <= stream_len) {
        if ((int)be(stream + at, 2) == id)
            return at;
        u64 bytes = 12 + (u64)be(stream + at + 8, 4) * be(stream + at + 2, 2);
        at += (long)((bytes + 7) & ~u64{7});
    }
    return -1;
}

// Bent automata: a table whose count times its element size wraps 32 bits
// (refused whatever "paranoid_load" says: the table would not fit), and
// states or transitions past the tables (refused by the load-time checks;
// loaded without them, and then the attachment search of an exec reads
// nothing outside the tables: no warning, no oops).
int bent_automata()
{
    CHECK(setup());
    struct row {
        const char *what;
        int table;  // serialised id: 2 base, 4 default, 8 next
        long index; // element, or -1 for the count
        u32 value;
        bool checked;
    };
    const row rows[] = {
        {"count times size wraps", 2, -1, 0x40000001, true},
        {"a transition past the states", 8, 0, 0xffff, false},
        {"a default state past the states", 4, 1, 0xffff, false},
        {"a base past next and check", 2, 1, 0x00fffff0, false},
    };
    CHECK(oz::place_copy("/oz/blob/pcopy") == 0);
    for (const row &r : rows) {
        print("  ");
        print(r.what);
        print("\n");
        long t = dfa_table(r.table);
        CHECK(t > 0);
        int width = r.index < 0 ? 4 : (int)(unsigned char)stream[t + 3];
        long at = r.index < 0 ? t + 8 : t + 12 + r.index * width;
        CHECK(at + width <= stream_len);
        for (int pass = 0; pass < 2; pass++) {
            bool verified = pass == 0;
            memcpy(bent, stream, stream_len);
            for (int i = 0; i < width; i++)
                bent[at + i] = (char)(r.value >> (8 * (width - 1 - i)));
            if (!verified)
                CHECK(oz::param_set("paranoid_load", "0") > 0);
            clear_kernel_log();
            oz::mark();
            long rc = oz::policy_write(".replace", bent, stream_len);
            oz::param_set("paranoid_load", "1");
            if (verified || r.checked) {
                CHECK(oz::expect(r.what, rc, -EPROTO));
                const char *rec[] = {"ostrand=\"STATUS\"", "info=\"failed to unpack profile\"", "error=-71",
                                     nullptr};
                CHECK(oz::find_record(rec));
                CHECK(still_installed());
                continue;
            }
            CHECK(oz::expect(r.what, rc, stream_len));
            // The copy is found by the attachment automaton just bent; what
            // it then executes does not exist.
            const char *const argv[] = {"/oz/blob/pcopy", "exec", "/oz/blob/none", nullptr};
            oz::run_copy("/oz/blob/pcopy", argv);
            CHECK(!kernel_log_warned());
            CHECK(oz::policy_file(".replace", "aux/blob.bin") == 0);
            CHECK(still_installed());
        }
    }
    return 0;
}

const user_case cases[] = {
    {"every_truncation", every_truncation},
    {"bent_streams", bent_streams},
    {"later_unit_without_version", later_unit_without_version},
    {"bent_streams_unverified", bent_streams_unverified},
    {"namespace_change", namespace_change},
    {"xtable_index_out_of_range", xtable_index_out_of_range},
    {"bent_automata", bent_automata},
};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc >= 3 && streq(argv[1], "exec")) {
        const char *const args[] = {argv[2], nullptr};
        const char *const envp[] = {nullptr};
        sys_exit((int)(-sys_execve(argv[2], args, envp) & 0xff));
    }
    run_cases("t_oz_blob", cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
