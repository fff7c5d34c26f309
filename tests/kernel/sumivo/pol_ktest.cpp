// Sumivo policy text through the control files' own write and read paths
// (an I/O buffer opened as the files open it): a corpus of domain and
// exception lines reads back unchanged, whole and in pieces of every
// size; permissions on one name merge; the domain lines' edge cases;
// refused lines change nothing; equal conditions are stored once; and
// conditions hold or fail on the task and file objects as they should.
//
// Runs unloaded (every writer a manager).  The namespace case comes last:
// once a second namespace exists every exception line carries its
// namespace, for good.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/namei.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#include "../../../security/sumivo/control.h"
#include "../../../security/sumivo/policy.h"
#include "../../../security/sumivo/util.h"
#include "sumivo_policy_texts.h"

namespace {

// One open of a control file, read and write, with kernel buffers.
struct polfile {
    struct file *file = nullptr;
    struct sumivo_io_buffer *head = nullptr;

    explicit polfile(u8 type)
    {
        file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL_CTX));
        if (!file)
            return;
        file->f_mode = FM_READ | FM_WRITE;
        if (sumivo_open_control(type, file) == 0)
            head = static_cast<struct sumivo_io_buffer *>(file->private_data);
    }
    ~polfile()
    {
        if (head)
            sumivo_close_control(head);
        kfree(file);
    }
    polfile(const polfile &) = delete;
    polfile &operator=(const polfile &) = delete;

    ssize_t write(const char *text)
    {
        if (!head)
            return -ENOMEM;
        mm_segment_t old = get_fs();
        set_fs(KERNEL_DS);
        ssize_t rc = sumivo_write_control(head, (const char __user *)text, strlen(text));
        set_fs(old);
        return rc;
    }
    // Everything left to read, in reads of at most `chunk` bytes
    // (kmalloc'd, or null).
    char *read_all(size_t chunk = 4096)
    {
        constexpr size_t cap = 65536;
        char *text = static_cast<char *>(kzalloc(cap, GFP_KERNEL_CTX));
        if (!text || !head)
            return text;
        size_t at = 0;
        mm_segment_t old = get_fs();
        set_fs(KERNEL_DS);
        while (at + chunk < cap) {
            ssize_t n = sumivo_read_control(head, (char __user *)(text + at), chunk);
            if (n <= 0)
                break;
            at += (size_t)n;
        }
        set_fs(old);
        return text;
    }
};

// Writes each line (one write per line) and expects the full length back.
void write_lines(ktest *t, polfile &f, const char *const *lines, size_t n)
{
    char buf[512];
    for (size_t i = 0; i < n; i++) {
        size_t len = strlcpy(buf, lines[i], sizeof(buf) - 1);
        buf[len] = '\n';
        buf[len + 1] = '\0';
        ssize_t rc = f.write(buf);
        if (rc != (ssize_t)(len + 1))
            ktest_fail(t, __FILE__, __LINE__, "write of \"%s\": %ld", lines[i], (long)rc);
    }
}

// The listing of one domain ("select domain=..." on a fresh open).
char *domain_text(const char *domainname, size_t chunk = 4096)
{
    polfile f(SUMIVO_DOMAINPOLICY);
    char sel[256];
    snprintf(sel, sizeof(sel), "select domain=%s\n", domainname);
    f.write(sel);
    return f.read_all(chunk);
}

char *exception_text(size_t chunk = 4096)
{
    polfile f(SUMIVO_EXCEPTIONPOLICY);
    return f.read_all(chunk);
}

// Whether text holds this exact line.
bool has_line(const char *text, const char *line)
{
    const size_t len = strlen(line);
    for (const char *p = text; p && *p;) {
        const char *nl = strchr(p, '\n');
        const size_t n = nl ? (size_t)(nl - p) : strlen(p);
        if (n == len && !strncmp(p, line, len))
            return true;
        p = nl ? nl + 1 : nullptr;
    }
    return false;
}

// The text a selected domain with these entry lines (in this order) lists.
char *expected_domain(const char *domainname, const char *const *lines, size_t n)
{
    char *text = static_cast<char *>(kzalloc(65536, GFP_KERNEL_CTX));
    if (!text)
        return nullptr;
    size_t at = (size_t)snprintf(text, 65536, "# select domain=%s\n%s\nuse_profile 0\nuse_group 0\n\n", domainname,
                                 domainname);
    for (size_t i = 0; i < n; i++)
        at += (size_t)snprintf(text + at, 65536 - at, "%s\n", lines[i]);
    snprintf(text + at, 65536 - at, "\n");
    return text;
}

#define RT_DOMAIN "<kernel> /t/pol/rt"

// One line of every ACL kind, every condition operand, argument and
// environment tests, audit choices and transition targets, each in the
// form it is listed in.
const char *const domain_corpus[] = {
    "file execute /t/pol/bin/\\*",
    "file execute/read/write/append/unlink/getattr/rmdir/truncate/symlink/chroot/unmount /t/pol/all",
    "file read @pol_paths",
    "file link/rename/pivot_root /t/pol/a /t/pol/b",
    "file rename @pol_paths /t/pol/\\{\\*\\}/x",
    "file create/mkdir/mkfifo/mksock/ioctl/chmod/chown/chgrp /t/pol/n 0-0777",
    "file ioctl /t/pol/tty 0x5401-0x54FF",
    "file chown /t/pol/o @pol_ids",
    "file chgrp /t/pol/o 0x10-16",
    "file mkblock/mkchar /t/pol/dev 0660 8 0-15",
    "file mkchar @pol_paths 0600 @pol_ids 1",
    "file mount /dev/pol /t/pol/mnt/ ext2 0",
    "file mount <NULL> /t/pol/proc/ proc 0x0-0xFFFFFFFF",
    "file mount @pol_paths /t/pol/bind/ --bind 0",
    "network inet stream bind/listen/connect 127.0.0.1 1024-65535",
    "network inet dgram bind/send 10.0.0.1-10.0.0.255 53",
    "network inet raw bind/send ::1 1",
    "network inet stream connect 2001:db8::1-2001:db8::ff 80",
    "network inet dgram send @pol_addrs 0-65535",
    "network unix stream bind/listen/connect /t/pol/sock",
    "network unix dgram bind/send \\000abstract",
    "network unix seqpacket bind/listen/connect anonymous",
    "network unix stream connect @pol_paths",
    "misc env LD_\\*",
    "misc env HOME",
    "task manual_domain_transition <kernel> /t/pol/other",
    "file read /t/pol/c1 task.uid=0 task.euid!=1-99 task.suid=0 task.fsuid=0 task.gid=0 task.egid=0 task.sgid=0 "
    "task.fsgid=0",
    "file read /t/pol/c2 task.pid=1 task.ppid=0 exec.argc=1-3 exec.envc!=0",
    "file read /t/pol/c3 path1.uid=0 path1.gid=0 path1.ino=2 path1.major=0 path1.minor=1 path1.perm=0644 "
    "path1.type=file path1.dev_major=1 path1.dev_minor=3",
    "file read /t/pol/c4 path1.perm=setuid owner_read=path1.perm path1.type!=directory path1.parent.uid=0 "
    "path1.parent.gid=0 path1.parent.ino=5 path1.parent.perm=01777",
    "file link /t/pol/a /t/pol/b path2.uid=0 path2.gid=0 path2.ino=7 path2.major=8 path2.minor=1 path2.perm=0600 "
    "path2.type=symlink path2.dev_major=0 path2.dev_minor=0 path2.parent.uid=0 path2.parent.gid=0 path2.parent.ino=9 "
    "path2.parent.perm=0755",
    "file read /t/pol/c5 path1.type=socket path1.type!=block path1.type!=char path1.type!=fifo path1.perm=setgid "
    "path1.perm=sticky path1.perm=owner_write path1.perm=owner_execute path1.perm=group_read path1.perm=group_write "
    "path1.perm=group_execute path1.perm=others_read path1.perm=others_write path1.perm=others_execute",
    "file execute /t/pol/c6 exec.realpath=\"/t/pol/real\" exec.argv[0]=\"c6\" exec.argv[1]!=\"-x\" "
    "exec.envp[\"LD_PRELOAD\"]=NULL exec.envp[\"HOME\"]!=\"/root\" exec.envp[\"PATH\"]!=NULL exec.argv[2]=\"\"",
    "file execute /t/pol/c7 exec.realpath!=@pol_paths grant_log=yes",
    "file symlink /t/pol/c8 symlink.target=\"/t/pol/\\*\" grant_log=no",
    "file execute /t/pol/c9 child",
    "file execute /t/pol/c10 parent task.uid=0",
    "file execute /t/pol/c11 <kernel> /t/pol/target",
    "file execute /t/pol/c12 /t/pol/next",
    "file execute /t/pol/c13 keep",
    "file execute /t/pol/c14 initialize grant_log=yes",
    "file execute /t/pol/c15 reset",
    "file read /t/pol/c16 0-10=task.uid task.uid=@pol_ids task.gid!=@pol_ids",
    "network inet stream bind 127.0.0.1 8080 task.uid=0 grant_log=no",
    "network unix dgram send /t/pol/sock2 task.euid=0",
    "misc env PATH task.uid!=0",
    "task manual_domain_transition <kernel> /t/pol/other2 task.uid=0",
    "file mkdir /t/pol/d/ 0755 path1.parent.perm=01777",
};
constexpr size_t n_domain_corpus = sizeof(domain_corpus) / sizeof(domain_corpus[0]);

const char *const exception_corpus[] = {
    "initialize_domain /t/pol/init from any",
    "no_initialize_domain /t/pol/init from <kernel> /t/pol/x",
    "reset_domain any from <kernel> /t/pol/r",
    "no_reset_domain /t/pol/nr from /t/pol/last",
    "keep_domain any from <kernel> /t/pol/k",
    "no_keep_domain /t/pol/nk from any",
    "aggregator /t/pol/agg\\* /t/pol/agg",
    "path_group pol_paths /t/pol/g1/\\*",
    "path_group pol_paths /t/pol/g2",
    "number_group pol_ids 0",
    "number_group pol_ids 1000-1999",
    "number_group pol_ids 0x10-16",
    "address_group pol_addrs 10.0.0.0-10.255.255.255",
    "address_group pol_addrs 2001:db8::1",
    "acl_group 7 file read /t/pol/grouped",
    "acl_group 255 network unix stream connect /t/pol/s task.uid=0",
    "acl_group 0 misc env TERM",
};
constexpr size_t n_exception_corpus = sizeof(exception_corpus) / sizeof(exception_corpus[0]);

void exception_lines_read_back(ktest *t)
{
    {
        polfile f(SUMIVO_EXCEPTIONPOLICY);
        KT_EXPECT(t, f.head != nullptr);
        write_lines(t, f, exception_corpus, n_exception_corpus);
    }
    char *text = exception_text();
    KT_EXPECT(t, text != nullptr);
    for (size_t i = 0; text && i < n_exception_corpus; i++)
        if (!has_line(text, exception_corpus[i]))
            ktest_fail(t, __FILE__, __LINE__, "not listed: \"%s\"", exception_corpus[i]);
    // In pieces of any size the listing is the same text.
    static const size_t chunks[] = {1, 3, 7, 100};
    for (size_t c : chunks) {
        char *piecewise = exception_text(c);
        KT_EXPECT(t, text && piecewise && !strcmp(text, piecewise));
        kfree(piecewise);
    }
    kfree(text);
}

void domain_corpus_reads_back_unchanged(ktest *t)
{
    {
        polfile f(SUMIVO_DOMAINPOLICY);
        const char *select_line[] = {RT_DOMAIN};
        write_lines(t, f, select_line, 1);
        write_lines(t, f, domain_corpus, n_domain_corpus);
    }
    char *want = expected_domain(RT_DOMAIN, domain_corpus, n_domain_corpus);
    static const size_t chunks[] = {4096, 1, 2, 5, 13, 64};
    for (size_t c : chunks) {
        char *got = domain_text(RT_DOMAIN, c);
        if (!want || !got || strcmp(want, got))
            ktest_fail(t, __FILE__, __LINE__, "chunk %u: listed\n%s\nwanted\n%s", (unsigned)c, got ? got : "(null)",
                       want ? want : "(null)");
        kfree(got);
    }
    // Written back, the listing recreates the same domain: every line is
    // already there, so nothing changes.
    {
        polfile f(SUMIVO_DOMAINPOLICY);
        const char *select_line[] = {RT_DOMAIN};
        write_lines(t, f, select_line, 1);
        write_lines(t, f, domain_corpus, n_domain_corpus);
    }
    char *again = domain_text(RT_DOMAIN);
    KT_EXPECT(t, want && again && !strcmp(want, again));
    kfree(again);
    kfree(want);
}

// "select transition_only": of every entry only "execute" and the manual
// transitions are listed, the rest of their lines unchanged.
void transition_only_listing(ktest *t)
{
    static char want[16384];
    size_t at = (size_t)snprintf(want, sizeof(want), "# select domain=%s\n%s\nuse_profile 0\nuse_group 0\n\n",
                                 RT_DOMAIN, RT_DOMAIN);
    for (const char *line : domain_corpus) {
        if (!strncmp(line, "task ", 5)) {
            at += (size_t)snprintf(want + at, sizeof(want) - at, "%s\n", line);
            continue;
        }
        const char *perms = line + 5;
        const char *rest = strchr(perms, ' ');
        if (strncmp(line, "file ", 5) || !rest || strncmp(perms, "execute", 7))
            continue;
        at += (size_t)snprintf(want + at, sizeof(want) - at, "file execute%s\n", rest);
    }
    snprintf(want + at, sizeof(want) - at, "\n");
    polfile f(SUMIVO_DOMAINPOLICY);
    f.write("select domain=" RT_DOMAIN "\nselect transition_only\n");
    char *got = f.read_all(7);
    if (!got || strcmp(want, got))
        ktest_fail(t, __FILE__, __LINE__, "listed\n%s\nwanted\n%s", got ? got : "(null)", want);
    kfree(got);
}

#define MERGE_DOMAIN "<kernel> /t/pol/merge"

void permissions_on_one_name_merge(ktest *t)
{
    static const struct {
        const char *line;
        const char *listed; // the domain's one entry afterwards, or null for none
    } steps[] = {
        {"file read /t/pol/m", "file read /t/pol/m"},
        {"file write /t/pol/m", "file read/write /t/pol/m"},
        {"file append/read /t/pol/m", "file read/write/append /t/pol/m"},
        {"delete file read /t/pol/m", "file write/append /t/pol/m"},
        {"delete file write/append /t/pol/m", nullptr},
        {"file unlink /t/pol/m", "file unlink /t/pol/m"},
        // A permission list of two kinds is taken by the first kind only.
        {"delete file unlink /t/pol/m", nullptr},
        {"file read/link /t/pol/m", "file read /t/pol/m"},
    };
    polfile f(SUMIVO_DOMAINPOLICY);
    const char *select_line[] = {MERGE_DOMAIN};
    write_lines(t, f, select_line, 1);
    for (const auto &s : steps) {
        write_lines(t, f, &s.line, 1);
        char *want = expected_domain(MERGE_DOMAIN, &s.listed, s.listed ? 1 : 0);
        char *got = domain_text(MERGE_DOMAIN);
        if (!want || !got || strcmp(want, got))
            ktest_fail(t, __FILE__, __LINE__, "after \"%s\": listed\n%s", s.line, got ? got : "(null)");
        kfree(want);
        kfree(got);
    }
}

void domain_lines_edge_cases(ktest *t)
{
    polfile f(SUMIVO_DOMAINPOLICY);
    // The kernel domain is never deleted.
    const char *del_kernel[] = {"delete <kernel>"};
    write_lines(t, f, del_kernel, 1);
    KT_EXPECT(t, sumivo_find_domain("<kernel>") == &sumivo_kernel_domain);
    KT_EXPECT(t, !sumivo_kernel_domain.is_deleted);

    // After selecting a missing domain, lines have no target: the domain
    // selected before gets nothing and the missing one is not created.
    const char *sel[] = {"<kernel> /t/pol/sel", "select <kernel> /t/pol/missing", "file read /t/pol/sel-x",
                         "use_profile 3", "use_group 4"};
    write_lines(t, f, sel, 5);
    KT_EXPECT(t, sumivo_find_domain("<kernel> /t/pol/missing") == nullptr);
    char *got = domain_text("<kernel> /t/pol/sel");
    char *want = expected_domain("<kernel> /t/pol/sel", nullptr, 0);
    KT_EXPECT(t, got && want && !strcmp(got, want));
    kfree(got);
    kfree(want);

    // use_profile 300 is no profile line; it is refused as an ACL line.
    // Numbers below 256 apply (before activation without a profile).
    const char *prof[] = {"<kernel> /t/pol/prof", "use_profile 300", "use_group 256", "use_profile 5",
                          "use_group 9", "transition_failed", "quota_exceeded"};
    write_lines(t, f, prof, 7);
    struct sumivo_domain_info *d = sumivo_find_domain("<kernel> /t/pol/prof");
    KT_EXPECT(t, d != nullptr);
    if (d) {
        KT_EXPECT_EQ(t, d->profile, 5);
        KT_EXPECT_EQ(t, d->group, 9);
        KT_EXPECT(t, list_empty(&d->acl_info_list));
        char *text = domain_text("<kernel> /t/pol/prof");
        KT_EXPECT(t, text && !strcmp(text, "# select domain=<kernel> /t/pol/prof\n<kernel> /t/pol/prof\n"
                                           "use_profile 5\nuse_group 9\nquota_exceeded\ntransition_failed\n\n\n"));
        kfree(text);
        // A delete line clears a flag and still sets the profile; it never
        // changes the group.
        const char *undo[] = {"delete transition_failed", "delete use_profile 6", "delete use_group 1"};
        write_lines(t, f, undo, 3);
        KT_EXPECT(t, !d->flags[SUMIVO_DIF_TRANSITION_FAILED]);
        KT_EXPECT(t, d->flags[SUMIVO_DIF_QUOTA_WARNED]);
        KT_EXPECT_EQ(t, d->profile, 6);
        KT_EXPECT_EQ(t, d->group, 9);
    }

    // A deleted domain is no longer found; naming it again makes a new one.
    const char *del[] = {"<kernel> /t/pol/del", "delete <kernel> /t/pol/del"};
    write_lines(t, f, del, 2);
    KT_EXPECT(t, sumivo_find_domain("<kernel> /t/pol/del") == nullptr);
    write_lines(t, f, del, 1);
    struct sumivo_domain_info *again = sumivo_find_domain("<kernel> /t/pol/del");
    KT_EXPECT(t, again != nullptr && !again->is_deleted);

    // An ACL group line reads back with its prefix, in exception_policy
    // only: the domain policy never lists ACL groups.
    polfile e(SUMIVO_EXCEPTIONPOLICY);
    const char *grp[] = {"acl_group 42 file getattr /t/pol/grp task.uid=0"};
    write_lines(t, e, grp, 1);
    char *ex = exception_text();
    KT_EXPECT(t, ex && has_line(ex, "acl_group 42 file getattr /t/pol/grp task.uid=0"));
    kfree(ex);
    KT_EXPECT(t, !list_empty(&sumivo_kernel_namespace.acl_group[42]));
}

#define BAD_DOMAIN "<kernel> /t/pol/bad"

void refused_lines_change_nothing(ktest *t)
{
    static const char *const bad_domain_lines[] = {
        "file read /t/pol/\\101",             // an escaped printable byte
        "file read /t/pol/x\\",               // a backslash at the end
        "file read /t/pol/a\\{b",             // a repetition not after '/'
        "file reed /t/pol/x",                 // no permission keyword
        "file ioctl /t/pol/x 99999999999999999999", // overflows
        "file chown /t/pol/x 20-10",          // a range downwards
        "file read /t/pol/x task.uid=99999999999999999999",
        "file read /t/pol/x task.uid==0",
        "file read /t/pol/x =0",
        "file read /t/pol/x task.uid",
        "file read /t/pol/x @pol_ids=0",
        "file read /t/pol/x task.uid=20-10",
        "file read /t/pol/x grant_log=maybe",
        "file read /t/pol/x grant_log=yes grant_log=no",
        "file read /t/pol/x grant_log!=yes",
        "file read /t/pol/x exec.argv[0x1]=\"a\"",
        "file read /t/pol/x exec.argv[01]=\"a\"",
        "file read /t/pol/x exec.argv[1]x=\"a\"",
        "file read /t/pol/x exec.argv[1]=a",
        "file read /t/pol/x exec.argv[1]=\"a",
        "file read /t/pol/x exec.argv[99999999999999999999]=\"a\"",
        "file read /t/pol/x exec.envp[\"A\"=\"b\"",
        "file read /t/pol/x exec.envp[\"\"]=NULL",
        "file read /t/pol/x exec.envp[A]=NULL",
        "file read /t/pol/x exec.envp[\"A\"]=null",
        "file read /t/pol/x exec.realpath=/t/pol/y",
        "file read /t/pol/x exec.realpath=\"/t/pol/\\101\"",
        "file read /t/pol/x exec.realpath=task.uid",
        "file read /t/pol/x symlink.target=0",
        "file read /t/pol/x child",            // a target on no execute entry
        "file execute/read /t/pol/x child",    // nor on more than execute
        "file execute /t/pol/x <kernel> bad",
        "file execute /t/pol/x <bad\\101>",
        "network inet stream bind 127.0.0.1 1024-65536",
        "network inet stream bind 127.0.0.1 65536",
        "network inet strem bind 127.0.0.1 80",
        "network unix stream bind /t/pol/\\101",
        "misc env A=B",
        "misc envy A",
        "task manual_domain_transition bad",
        "task other <kernel>",
        "use_profile 300",
        "use_profile 4294967299", // wraps to 3 in 32 bits
        "use_group 256",
        "use_group 4294967297",
        "unknown line",
        "select file read /t/pol/x",
        "delete select <kernel> /t/pol/bad",
    };
    polfile f(SUMIVO_DOMAINPOLICY);
    const char *select_line[] = {BAD_DOMAIN};
    write_lines(t, f, select_line, 1);
    char *before_ex = exception_text();
    char *want = expected_domain(BAD_DOMAIN, nullptr, 0);
    for (const char *line : bad_domain_lines) {
        write_lines(t, f, &line, 1);
        char *got = domain_text(BAD_DOMAIN);
        if (!want || !got || strcmp(want, got))
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" changed the domain:\n%s", line, got ? got : "(null)");
        kfree(got);
    }
    kfree(want);

    static const char *const bad_exception_lines[] = {
        "acl_group 256 file read /t/pol/x",
        "acl_group x file read /t/pol/x",
        "acl_group 7file read /t/pol/x",
        "acl_group 99999999999999999999 file read /t/pol/x",
        "acl_group 7 file reed /t/pol/x",
        "acl_group 7",
        "number_group pol_ids @other",
        "number_group pol_ids 99999999999999999999",
        "number_group pol_ids 9-1",
        "address_group pol_addrs @other",
        "address_group pol_addrs 10.0.0.300",
        "path_group \\101 /t/pol/x",
        "aggregator /t/pol/a\\101 /t/pol/b",
        "aggregator /t/pol/a /t/pol/b\\*",
        "initialize_domain rel/prog from any",
        "keep_domain <bad\\101>",
        "something else",
    };
    polfile e(SUMIVO_EXCEPTIONPOLICY);
    for (const char *line : bad_exception_lines) {
        write_lines(t, e, &line, 1);
        char *got = exception_text();
        if (!before_ex || !got || strcmp(before_ex, got))
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" changed the exception policy", line);
        kfree(got);
    }
    kfree(before_ex);
}

void equal_conditions_are_stored_once(ktest *t)
{
    polfile f(SUMIVO_DOMAINPOLICY);
    const char *lines[] = {"<kernel> /t/pol/share", "file read /t/pol/s1 task.uid=0 task.gid=0-5",
                           "file write /t/pol/s2 task.uid=0 task.gid=0-5", "file write /t/pol/s3 task.uid=0"};
    write_lines(t, f, lines, 4);
    struct sumivo_domain_info *d = sumivo_find_domain("<kernel> /t/pol/share");
    KT_EXPECT(t, d != nullptr);
    if (!d)
        return;
    struct sumivo_condition *conds[3] = {};
    int n = 0;
    struct sumivo_acl_info *acl;
    list_for_each_entry(acl, &d->acl_info_list, list)
        if (n < 3)
            conds[n++] = acl->cond;
    KT_EXPECT_EQ(t, n, 3);
    KT_EXPECT(t, conds[0] && conds[0] == conds[1]);
    KT_EXPECT(t, conds[2] && conds[2] != conds[0]);
    if (conds[0])
        KT_EXPECT_EQ(t, atomic_read(&conds[0]->head.users), 2);
}

// Conditions against the running task (the init task, uid 0, pid 1) and
// the root directory as the first path.
void conditions_hold_as_they_say(ktest *t)
{
    static const struct {
        const char *text;
        bool holds;
    } cases[] = {
        {"task.uid=0", true},
        {"task.uid=1000-1999", false},
        {"task.uid!=0-99", false},
        {"task.uid!=100-0xFFFFFFFF", true},
        {"0=task.uid", true},
        {"task.uid=task.gid", true},
        {"task.pid=1", true},
        {"task.pid!=1", false},
        {"task.uid=@pol_ids", true},
        {"task.uid!=@pol_ids", false},
        {"task.euid=@pol_empty_ids", false},
        {"path1.type=directory", true},
        {"path1.type=file", false},
        {"path1.uid=0 path1.gid=0", true},
        {"path1.parent.uid=0", true},
        {"owner_read=path1.perm", true},
        {"path1.perm=owner_read", true},
        {"path1.perm!=owner_read", false},
        {"path1.perm=setuid", false},
        {"path1.perm!=setuid", true},
        {"setuid=sticky", false},
        {"setuid=path1.uid", false},
        {"path1.perm=0-07777", true},
        {"path2.uid=0", false},
        {"path2.uid!=0", false},
        {"exec.argc=0", false},
        {"exec.argv[0]=\"x\"", false},
        {"exec.argv[0]!=\"x\"", false},
        {"exec.envp[\"LD_PRELOAD\"]=NULL", false},
        {"exec.realpath=\"/\\*\"", false},
        {"symlink.target=\"/t/pol/\\*\"", true},
        {"symlink.target!=\"/t/pol/\\*\"", false},
        {"symlink.target=\"/t/other\"", false},
        {"symlink.target=@pol_paths", true},
        {"grant_log=yes", true},
        {"task.uid=0 path1.type=file", false},
    };
    struct path root = {};
    KT_EXPECT_EQ(t, kern_path("/", LK_FOLLOW, &root), 0);
    struct sumivo_path_info target;
    target.name = "/t/pol/g2";
    sumivo_fill_path_info(&target);
    for (const auto &c : cases) {
        char text[128];
        strlcpy(text, c.text, sizeof(text));
        struct sumivo_acl_param param = {};
        param.data = text;
        param.ns = &sumivo_kernel_namespace;
        struct sumivo_condition *cond = sumivo_get_condition(&param);
        if (!cond) {
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" not parsed", c.text);
            continue;
        }
        struct sumivo_obj_info obj = {};
        obj.path1 = root;
        obj.symlink_target = &target;
        struct sumivo_request_info r = {};
        r.obj = &obj;
        r.domain = &sumivo_kernel_domain;
        if (sumivo_condition(&r, cond) != c.holds)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" should %s", c.text, c.holds ? "hold" : "fail");
        sumivo_put_condition(cond);
    }
    path_put(&root);
}

// Copies the line at p into line (cut to size) and returns where the next
// one starts.
const char *next_line(const char *p, char *line, size_t size)
{
    const char *nl = strchr(p, '\n');
    size_t n = nl ? (size_t)(nl - p) : strlen(p);
    const size_t kept = n < size ? n : size - 1;
    memcpy(line, p, kept);
    line[kept] = '\0';
    return nl ? nl + 1 : p + n;
}

// Writes a whole text to one control file and expects each of its lines,
// comments and blank lines aside, in what the file reads back.
void text_lines_read_back(ktest *t, u8 type, const char *name, const char *text)
{
    char *back = nullptr;
    {
        polfile f(type);
        KT_EXPECT_EQ(t, f.write(text), (ssize_t)strlen(text));
    }
    {
        polfile f(type);
        back = f.read_all();
    }
    char line[512];
    int lines = 0;
    for (const char *p = text; *p;) {
        p = next_line(p, line, sizeof(line));
        if (!line[0] || line[0] == '#')
            continue;
        lines++;
        if (!back || !has_line(back, line))
            ktest_fail(t, __FILE__, __LINE__, "%s line not read back: \"%s\"", name, line);
    }
    KT_EXPECT(t, lines > 0);
    kfree(back);
}

// The project's own policy texts: written whole, every line reads back
// in the listing of its domain (domain_policy), of the exception policy,
// of the profiles or of the managers.
void project_policy_texts_read_back(ktest *t)
{
    text_lines_read_back(t, SUMIVO_PROFILE, "profile", sumivo_project_profile);
    text_lines_read_back(t, SUMIVO_MANAGER, "manager", sumivo_project_manager);
    {
        polfile f(SUMIVO_DOMAINPOLICY);
        KT_EXPECT_EQ(t, f.write(sumivo_project_domain_policy), (ssize_t)strlen(sumivo_project_domain_policy));
        polfile e(SUMIVO_EXCEPTIONPOLICY);
        KT_EXPECT_EQ(t, e.write(sumivo_project_exception_policy), (ssize_t)strlen(sumivo_project_exception_policy));
    }
    char *ex = exception_text();
    char *listing = nullptr;
    char line[512];
    int lines = 0;
    for (const char *p = sumivo_project_domain_policy; *p;) {
        p = next_line(p, line, sizeof(line));
        if (!line[0])
            continue;
        if (line[0] == '<') { // a domain: the lines up to the next one are its listing's
            kfree(listing);
            listing = domain_text(line);
        }
        lines++;
        if (!listing || !has_line(listing, line))
            ktest_fail(t, __FILE__, __LINE__, "domain_policy line not listed: \"%s\"", line);
    }
    kfree(listing);
    for (const char *p = sumivo_project_exception_policy; *p;) {
        p = next_line(p, line, sizeof(line));
        if (!line[0] || line[0] == '#')
            continue;
        lines++;
        if (!ex || !has_line(ex, line))
            ktest_fail(t, __FILE__, __LINE__, "exception_policy line not listed: \"%s\"", line);
    }
    kfree(ex);
    KT_EXPECT(t, lines > 0);
}

// A second namespace: its lines and domains, and from then on every
// exception line names its namespace.
void namespaces_read_back(ktest *t)
{
    {
        polfile e(SUMIVO_EXCEPTIONPOLICY);
        const char *lines[] = {"<pol_ns> initialize_domain /t/pol/nsprog from any",
                               "<pol_ns> acl_group 3 file read /t/pol/nsfile", "<pol_ns> path_group ns_paths /t/pol/\\*"};
        write_lines(t, e, lines, 3);
    }
    char *ex = exception_text();
    KT_EXPECT(t, ex != nullptr);
    if (ex) {
        KT_EXPECT(t, has_line(ex, "<pol_ns> initialize_domain /t/pol/nsprog from any"));
        KT_EXPECT(t, has_line(ex, "<pol_ns> acl_group 3 file read /t/pol/nsfile"));
        KT_EXPECT(t, has_line(ex, "<pol_ns> path_group ns_paths /t/pol/\\*"));
        KT_EXPECT(t, has_line(ex, "<kernel> initialize_domain /t/pol/init from any"));
        KT_EXPECT(t, has_line(ex, "<kernel> acl_group 7 file read /t/pol/grouped"));
        KT_EXPECT(t, !has_line(ex, "initialize_domain /t/pol/init from any"));
        // Read in pieces, the namespaces still follow each other whole.
        char *piecewise = exception_text(3);
        KT_EXPECT(t, piecewise && !strcmp(ex, piecewise));
        kfree(piecewise);
    }
    kfree(ex);
    // Domain lines are never prefixed: the domain name carries its namespace.
    {
        polfile f(SUMIVO_DOMAINPOLICY);
        const char *lines[] = {"<pol_ns> /t/pol/d", "file read /t/pol/ns-x"};
        write_lines(t, f, lines, 2);
    }
    const char *entry = "file read /t/pol/ns-x";
    char *want = expected_domain("<pol_ns> /t/pol/d", &entry, 1);
    char *got = domain_text("<pol_ns> /t/pol/d");
    KT_EXPECT(t, want && got && !strcmp(want, got));
    kfree(want);
    kfree(got);
}

} // namespace

KTEST_SUITE(sumivo_pol, KTEST_CASE(exception_lines_read_back), KTEST_CASE(domain_corpus_reads_back_unchanged),
            KTEST_CASE(transition_only_listing),
            KTEST_CASE(permissions_on_one_name_merge), KTEST_CASE(domain_lines_edge_cases),
            KTEST_CASE(refused_lines_change_nothing), KTEST_CASE(equal_conditions_are_stored_once),
            KTEST_CASE(conditions_hold_as_they_say), KTEST_CASE(project_policy_texts_read_back),
            KTEST_CASE(namespaces_read_back));
