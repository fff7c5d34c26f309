// The module's securityfs directory (t_oz_fs; profile in
// policy/ostrand-tests/fs.prof): the feature files, the "profiles" listing
// across namespaces, a profile's own directory (name, mode, attach, sha1,
// and a "mode" file held open across a replacement), the write protocol of
// ".load", ".replace" and ".remove" with its refusals, and the module
// parameters with their checks.
#include "oz.h"

#include <uapi/tovix/capability.h>
#include <uapi/tovix/dirent.h>

namespace {

constexpr const char *fs = "/sys/kernel/security/ostrand/";

char *at(char *out, size_t size, const char *rest) { return join_into(out, size, fs, rest); }

struct text_case {
    const char *file;
    const char *text;
};

const text_case features[] = {
    {"features/policy/set_load", "yes\n"},
    {"features/domain/change_hat", "yes\n"},
    {"features/domain/change_hatv", "yes\n"},
    {"features/domain/change_onexec", "yes\n"},
    {"features/domain/change_profile", "yes\n"},
    {"features/file/mask", "create read write exec append mmap_exec link lock\n"},
    {"features/capability", "0xffffff\n"},
    {"features/rlimit/mask",
     "cpu fsize data stack core rss nproc nofile memlock as locks sigpending msgqueue nice rtprio rttime\n"},
    {"features/caps/mask",
     "chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap tovix_immutable "
     "net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio sys_chroot "
     "sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time sys_tty_config mknod lease "
     "audit_write audit_control setfcap mac_override mac_admin syslog wake_alarm block_suspend audit_read\n"},
};

int feature_files()
{
    for (const text_case &t : features) {
        char path[128], text[1024];
        CHECK(oz::text_of(at(path, sizeof path, t.file), text, sizeof text) >= 0);
        CHECK(oz::expect_text(t.file, text, t.text));
    }
    return 0;
}

long listing(char *out, size_t size) { return oz::listing(out, size); }

const char *find(const char *hay, const char *needle)
{
    size_t n = strlen(needle);
    for (const char *p = hay; *p; p++)
        if (!memcmp(p, needle, n))
            return p;
    return nullptr;
}

// Every namespace's profiles, the reader's own first and unprefixed, hats
// after their parents.
int profiles_listing()
{
    static char text[16384];
    CHECK(listing(text, sizeof text) > 0);
    const char *fsa = find(text, "\n/oz/fs/a (enforce)\n");
    const char *parent = find(text, "\n/oz/attr/t_oz_attr (enforce)\n");
    const char *hat = find(text, "\n/oz/attr/t_oz_attr//h1 (enforce)\n");
    const char *ns = find(text, "\n:ozns:///oz/ns/prof (enforce)\n");
    const char *ns2 = find(text, "\n:ozns2:///oz/ns2/prof (enforce)\n");
    CHECK(fsa && parent && hat && ns && ns2);
    CHECK(parent < hat && fsa < ns && fsa < ns2);
    CHECK(!find(text, "unconfined"));
    return 0;
}

// The directory of profile /oz/fs/a under policy/profiles: "oz.fs.a."
// and a number.
bool profile_dir(char *out, size_t size)
{
    char path[128];
    long fd = sys_open(at(path, sizeof path, "policy/profiles"), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    alignas(8) char buf[4096];
    bool found = false;
    for (long n; !found && (n = sys(__NR_getdents64, fd, L(buf), sizeof buf)) > 0;)
        for (long off = 0; off < n && !found;) {
            auto *d = (tovix_dirent64 *)(buf + off);
            off += d->d_reclen;
            const char *digits = d->d_name + 8;
            if (starts_with(d->d_name, "oz.fs.a.") && *digits) {
                found = true;
                for (const char *p = digits; *p; p++)
                    found = found && *p >= '0' && *p <= '9';
                if (found)
                    join_into(out, size, fs, "policy/profiles/", d->d_name, "/");
            }
        }
    sys_close((int)fd);
    return found;
}

// SHA-1 (FIPS 180), written out here so that the digest the kernel shows
// is checked against one computed apart from it.
void sha1(const unsigned char *data, size_t len, unsigned char out[20])
{
    u32 h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    auto rol = [](u32 x, int n) { return x << n | x >> (32 - n); };
    size_t total = ((len + 8) / 64 + 1) * 64;
    for (size_t blk = 0; blk < total; blk += 64) {
        u32 w[80];
        for (int i = 0; i < 64; i++) {
            size_t at = blk + i;
            unsigned char b = at < len ? data[at] : at == len ? 0x80 : 0;
            if (at >= total - 8)
                b = (unsigned char)((u64)len * 8 >> (8 * (total - 1 - at)));
            if (i % 4 == 0)
                w[i / 4] = 0;
            w[i / 4] |= (u32)b << (8 * (3 - i % 4));
        }
        for (int i = 16; i < 80; i++)
            w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; i++) {
            u32 f, k;
            if (i < 20)
                f = (b & c) | (~b & d), k = 0x5A827999;
            else if (i < 40)
                f = b ^ c ^ d, k = 0x6ED9EBA1;
            else if (i < 60)
                f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            else
                f = b ^ c ^ d, k = 0xCA62C1D6;
            u32 t = rol(a, 5) + f + e + k + w[i];
            e = d, d = c, c = rol(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    for (int i = 0; i < 20; i++)
        out[i] = (unsigned char)(h[i / 4] >> (8 * (3 - i % 4)));
}

// The digest of fs.bin's one profile: the interface version as four
// little-endian bytes, then the stream after its 16-byte "version"
// element (the profile record to its end).
bool expected_sha1(char hex[41])
{
    static unsigned char buf[1 << 14];
    long len = oz::read_bytes("/etc/ostrand/load/fs.bin", (char *)buf + 4, sizeof buf - 4);
    if (len <= 16)
        return false;
    unsigned char *rec = buf + 16;
    rec[0] = 5, rec[1] = 0, rec[2] = 0, rec[3] = 0;
    unsigned char d[20];
    sha1(rec, len - 16 + 4, d);
    const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 20; i++)
        hex[2 * i] = digits[d[i] >> 4], hex[2 * i + 1] = digits[d[i] & 15];
    hex[40] = '\0';
    return true;
}

int profile_files()
{
    char dir[160], path[200], text[128];
    CHECK(profile_dir(dir, sizeof dir));
    const text_case files[] = {{"name", "/oz/fs/a\n"}, {"mode", "enforce\n"}, {"attach", "/oz/fs/a\n"}};
    for (const text_case &t : files) {
        CHECK(oz::text_of(join_into(path, sizeof path, dir, t.file), text, sizeof text) >= 0);
        CHECK(oz::expect_text(t.file, text, t.text));
    }
    CHECK(oz::text_of(join_into(path, sizeof path, dir, "sha1"), text, sizeof text) == 41);
    CHECK(text[40] == '\n');
    text[40] = '\0';
    char want[41];
    CHECK(expected_sha1(want));
    CHECK(oz::expect_text("sha1", text, want));
    return 0;
}

// A "mode" file held open follows the profile to its replacement.
int open_mode_follows_replace()
{
    char dir[160], path[200], text[32];
    CHECK(profile_dir(dir, sizeof dir));
    long fd = sys_open(join_into(path, sizeof path, dir, "mode"), O_RDONLY);
    CHECK(fd >= 0);
    long n = sys_read((int)fd, text, sizeof text - 1);
    CHECK(n == 8 && !memcmp(text, "enforce\n", 8));
    CHECK(oz::policy_file(".replace", "aux/fs-complain.bin") == 0);
    CHECK(sys(__NR_lseek, fd, 0, 0) == 0);
    n = sys_read((int)fd, text, sizeof text - 1);
    bool follows = n == 9 && !memcmp(text, "complain\n", 9);
    sys_close((int)fd);
    CHECK(oz::policy_file(".replace", "load/fs.bin") == 0);
    CHECK(follows);
    return 0;
}

// The write protocol: one write at position 0, nothing loaded twice.
int write_protocol()
{
    static char blob[1 << 14];
    long len = oz::read_bytes("/etc/ostrand/load/fs.bin", blob, sizeof blob);
    CHECK(len > 0);
    oz::mark();
    CHECK(oz::expect(".load twice", oz::policy_write(".load", blob, len), -EEXIST));
    const char *rec[] = {"ostrand=\"STATUS\"", "info=\"profile can not be replaced\"", "error=-17", nullptr};
    CHECK(oz::find_record(rec));
    char path[128];
    long fd = sys_open(at(path, sizeof path, ".replace"), O_WRONLY);
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, blob, len) == len);
    long second = sys_write((int)fd, blob, len);
    sys_close((int)fd);
    CHECK(oz::expect("second write", second, -ESPIPE));
    fd = sys_open(at(path, sizeof path, ".replace"), O_WRONLY);
    CHECK(fd >= 0);
    long off = sys(__NR_pwrite64, fd, L(blob), len, 1, 0);
    sys_close((int)fd);
    CHECK(oz::expect("write at 1", off, -ESPIPE));
    return 0;
}

struct remove_case {
    const char *text;
    long rc; // 0: the whole text taken
    const char *info;
    const char *gone; // a listing line that must be gone afterwards
    const char *reload; // what puts it back
};

const remove_case removals[] = {
    {"/oz/fs/a", 0, nullptr, "\n/oz/fs/a (enforce)\n", "load/fs.bin"},
    {"/oz/fs/none", -ENOENT, "profile does not exist", nullptr, nullptr},
    {":ozns2:", 0, nullptr, ":ozns2://", "load/ns2.bin"},
    {":nosuchns:", -ENOENT, "namespace does not exist", nullptr, nullptr},
    {"", -ENOENT, "no profile specified", nullptr, nullptr},
};

int remove_entries()
{
    static char text[16384];
    for (const remove_case &r : removals) {
        print("  remove '");
        print(r.text);
        print("'\n");
        oz::mark();
        long rc = oz::policy_write(".remove", r.text, strlen(r.text));
        CHECK(oz::expect(r.text, rc, r.rc ? r.rc : (long)strlen(r.text)));
        if (r.info) {
            char info[96];
            join_into(info, sizeof info, "info=\"", r.info, "\"");
            const char *rec[] = {"ostrand=\"STATUS\"", "operation=\"profile_remove\"", info, nullptr};
            CHECK(oz::find_record(rec));
        }
        if (r.gone) {
            CHECK(listing(text, sizeof text) > 0);
            CHECK(!find(text, r.gone));
            CHECK(oz::policy_file(".load", r.reload) == 0);
            CHECK(listing(text, sizeof text) > 0);
            CHECK(find(text, r.gone));
        }
    }
    return 0;
}

// Drops CAP_MAC_ADMIN from the effective set of this process.
bool drop_mac_admin()
{
    __user_cap_header_struct hdr = {_TOVIX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (sys(__NR_capget, L(&hdr), L(data)) != 0)
        return false;
    data[1].effective &= ~(1u << (33 - 32));
    return sys(__NR_capset, L(&hdr), L(data)) == 0;
}

// Without CAP_MAC_ADMIN: no policy writes, no parameters.
int without_mac_admin()
{
    CHECK(drop_mac_admin());
    oz::mark();
    CHECK(oz::expect(".load", oz::policy_file(".load", "load/fs.bin"), -EACCES));
    const char *rec[] = {"ostrand=\"STATUS\"", "info=\"not policy admin\"", "error=-13", nullptr};
    CHECK(oz::find_record(rec));
    CHECK(oz::expect(".remove", oz::remove_profile("/oz/fs/a"), -EACCES));
    for (const char *p : {"mode", "audit", "lock_policy", "paranoid_load", "path_max", "debug"}) {
        char path[128], text[32];
        CHECK(oz::expect(p, oz::text_of(join_into(path, sizeof path, oz::params, p), text, sizeof text), -EPERM));
        CHECK(oz::expect(p, oz::param_set(p, "1"), -EPERM));
    }
    return 0;
}

struct param_case {
    const char *param;
    const char *value;
    long rc; // 0: taken
    const char *reads; // afterwards (nullptr: not read)
};

const param_case param_writes[] = {
    {"mode", "Enforce", -EINVAL, "enforce\n"},
    {"mode", "strict", -EINVAL, "enforce\n"},
    {"mode", "unconfined", 0, "unconfined\n"},
    {"mode", "enforce", 0, "enforce\n"},
    {"audit", "Normal", -EINVAL, "normal\n"},
    {"audit", "quiet_denied", 0, "quiet_denied\n"},
    {"audit", "normal", 0, "normal\n"},
};

int parameters()
{
    for (const param_case &p : param_writes) {
        char path[128], text[32];
        join_into(path, sizeof path, oz::params, p.param);
        long rc = write_text_file(path, p.value);
        CHECK(oz::expect(p.value, rc < 0 ? rc : 0, p.rc));
        if (p.reads) {
            CHECK(oz::text_of(path, text, sizeof text) > 0);
            CHECK(oz::expect_text(p.param, text, p.reads));
        }
    }
    return 0;
}

const user_case cases[] = {
    {"feature_files", feature_files},
    {"profiles_listing", profiles_listing},
    {"profile_files", profile_files},
    {"open_mode_follows_replace", open_mode_follows_replace},
    {"write_protocol", write_protocol},
    {"remove_entries", remove_entries},
    {"without_mac_admin", without_mac_admin},
    {"parameters", parameters},
};

} // namespace

int main(int argc, char **argv, char **)
{
    run_cases("t_oz_fs", cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
