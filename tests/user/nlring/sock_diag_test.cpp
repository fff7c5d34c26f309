// Socket monitoring (netlink protocol 4) from user space.  No family
// handler is part of the system, so each request names the module it
// asks for and then answers as the absent handler leaves it.  The
// program is also the module loader the kernel runs: called as
// "modprobe -q -- NAME" it appends NAME to /tmp/modreq, so each case
// sees exactly which modules its request asked for.
#include <initializer_list>

#include "genl_client.h"
#include "runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/sock_diag.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/unistd.h>

namespace {

const char *const REQ_LOG = "/tmp/modreq";

// The loader's side: one line per request.
[[noreturn]] void record_module_request(const char *name)
{
    long fd = sys_open(REQ_LOG, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        sys_write((int)fd, name, strlen(name));
        sys_write((int)fd, "\n", 1);
        sys_close((int)fd);
    }
    sys_exit(1); // no such module
}

// Makes this program the loader and forgets earlier requests.
bool loader_ready()
{
    if (!proc_ready())
        return false;
    sys_unlink(REQ_LOG);
    return write_text_file("/proc/sys/kernel/modprobe", "/bin/t_sock_diag") > 0;
}

// What the loader was asked for since loader_ready, one name a line.
const char *requests()
{
    static char buf[512];
    if (read_file(REQ_LOG, buf, sizeof(buf)) < 0)
        buf[0] = 0;
    return buf;
}

// Sends a request of `type` with `payload` bytes of a sock_diag_req for
// family/protocol and answers the error of the answer (0 for an
// acknowledgement), 1000 when no answer came, 2000 + type for another
// message.
int ask(long fd, u16 type, u8 family, size_t payload = sizeof(sock_diag_req), u8 protocol = 0)
{
    union {
        nlmsghdr nlh;
        unsigned char bytes[64];
    } m;
    memset(&m, 0, sizeof(m));
    m.nlh.nlmsg_len = (u32)(NLMSG_HDRLEN + payload);
    m.nlh.nlmsg_type = type;
    m.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    m.nlh.nlmsg_seq = 31;
    m.bytes[NLMSG_HDRLEN] = family;
    m.bytes[NLMSG_HDRLEN + 1] = protocol;
    long n = send_kernel(fd, m.bytes, m.nlh.nlmsg_len);
    if (n < 0)
        return (int)n;
    unsigned char answer[256];
    long got = recv_nb(fd, answer, sizeof(answer));
    if (got < (long)(NLMSG_HDRLEN + sizeof(int)))
        return 1000;
    const nlmsghdr *a = (const nlmsghdr *)answer;
    if (a->nlmsg_type != NLMSG_ERROR)
        return 2000 + a->nlmsg_type;
    if (a->nlmsg_seq != 31)
        return 3000;
    return ((const nlmsgerr *)(answer + NLMSG_HDRLEN))->error;
}

// ---- cases

int requests_and_answers()
{
    CHECK(loader_ready());
    long fd = nl_open(NETLINK_SOCK_DIAG);
    CHECK(fd >= 0);
    struct {
        u16 type;
        u8 family;
        size_t payload;
        int answer;
        const char *module; // the one request expected, or none
    } cases[] = {
        {SOCK_DIAG_BY_FAMILY, AF_INET6, 2, -ENOENT, "net-pf-16-proto-4-type-10\n"},
        {SOCK_DIAG_BY_FAMILY, AF_INET, 2, -ENOENT, "net-pf-16-proto-4-type-2\n"},
        {SOCK_DIAG_BY_FAMILY, AF_UNIX, 60, -ENOENT, "net-pf-16-proto-4-type-1\n"},
        {SOCK_DIAG_BY_FAMILY, 40, 2, -ENOENT, "net-pf-16-proto-4-type-40\n"},
        {TCPDIAG_GETSOCK, AF_INET, 2, -EOPNOTSUPP, "net-pf-16-proto-4-type-2\n"},
        {DCCPDIAG_GETSOCK, AF_INET, 2, -EOPNOTSUPP, "net-pf-16-proto-4-type-2\n"},
        {SOCK_DIAG_BY_FAMILY, AF_MAX, 2, -EINVAL, ""},
        {SOCK_DIAG_BY_FAMILY, 255, 2, -EINVAL, ""},
        {SOCK_DIAG_BY_FAMILY, AF_INET6, 1, -EINVAL, ""},
        {SOCK_DIAG_BY_FAMILY, AF_INET6, 0, -EINVAL, ""},
        {17, AF_INET6, 2, -EINVAL, ""},
        {21, AF_INET6, 2, -EINVAL, ""},
        {0x7fff, AF_INET6, 2, -EINVAL, ""},
    };
    for (const auto &c : cases) {
        sys_unlink(REQ_LOG);
        int got = ask(fd, c.type, c.family, c.payload);
        if (got != c.answer || !streq(requests(), c.module)) {
            print_num("type", c.type);
            print_num("family", c.family);
            print_num("answer", got);
            print(requests());
        }
        CHECK(got == c.answer);
        CHECK(streq(requests(), c.module));
    }
    sys_close((int)fd);
    return 0;
}

// Monitoring is open to every user: an unprivileged socket asks the same.
int unprivileged_requester()
{
    CHECK(loader_ready());
    long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setresuid, 65534, 65534, 65534) != 0)
            sys_exit(10);
        long fd = nl_open(NETLINK_SOCK_DIAG);
        if (fd < 0)
            sys_exit(11);
        if (ask(fd, SOCK_DIAG_BY_FAMILY, AF_INET6) != -ENOENT)
            sys_exit(12);
        if (ask(fd, 17, AF_INET6) != -EINVAL)
            sys_exit(13);
        sys_exit(0);
    }
    int status = -1;
    CHECK(sys_wait4((int)pid, &status, 0) == pid);
    CHECK(exited_with(status, 0));
    CHECK(streq(requests(), "net-pf-16-proto-4-type-10\n"));
    return 0;
}

// Requests that are not whole: refused or passed over, never read past.
int bad_input()
{
    CHECK(loader_ready());
    long fd = nl_open(NETLINK_SOCK_DIAG);
    CHECK(fd >= 0);
    // Unmapped data.
    CHECK(send_kernel(fd, (const void *)0x1000, 20) == -EFAULT);
    // A message running off the end of its mapping (the page after it
    // unmapped).
    void *page = sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK((unsigned long)page < 0xfffff000UL);
    CHECK(sys_munmap((char *)page + 4096, 4096) == 0);
    unsigned char *last = (unsigned char *)page + 4096 - 18;
    nlmsghdr h = {18, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_ACK, 1, 0};
    memcpy(last, &h, sizeof(h));
    CHECK(send_kernel(fd, last, 40) == -EFAULT);
    struct {
        u32 nlmsg_len; // as the header claims it
        size_t sent;
    } cases[] = {
        {4000, 20}, // longer than what was sent: the rest is passed over
        {8, 20},    // shorter than a header
        {0, 20},
    };
    unsigned char buf[64];
    for (const auto &c : cases) {
        memset(buf, 0, sizeof(buf));
        nlmsghdr m = {c.nlmsg_len, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_ACK, 2, 0};
        memcpy(buf, &m, sizeof(m));
        buf[NLMSG_HDRLEN] = AF_INET6;
        CHECK(send_kernel(fd, buf, c.sent) == (long)c.sent);
        CHECK(recv_nb(fd, buf, sizeof(buf)) == -EAGAIN);
    }
    // Nothing of the above got as far as a handler.
    CHECK(streq(requests(), ""));
    sys_munmap(page, 4096);
    sys_close((int)fd);
    return 0;
}

const user_case cases[] = {
    {"requests_and_answers", requests_and_answers},
    {"unprivileged_requester", unprivileged_requester},
    {"bad_input", bad_input},
};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 4 && streq(argv[1], "-q") && streq(argv[2], "--"))
        record_module_request(argv[3]);
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
