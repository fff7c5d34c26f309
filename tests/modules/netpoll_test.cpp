// A netpoll client for the network shell session: at load it sets up the
// flow `target` names ("[lport]@[laddr]/[dev],[rport]@raddr/[rmac]") and
// sends `count` datagrams of 100 bytes each (142-byte Ethernet frames)
// straight into the card's driver; the host's UDP receiver checks their
// number and digest.  Datagram N is "netpoll N" in eight digits, then the
// bytes 'a' + (N + i) % 26 up to 100.  It stays set up until removed.
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/netpoll.h>
#include <tovix/printk.h>
#include <tovix/string.h>

namespace {

char target[128];
int count = 10;
constexpr int PAYLOAD = 100;

struct netpoll np;
bool set_up;

int netpoll_test_init()
{
    if (count < 0 || count > 100000)
        return -EINVAL;
    memset(&np, 0, sizeof(np));
    np.name = "netpoll_test";
    strlcpy(np.dev_name, "eth0", sizeof(np.dev_name));
    np.local_port = 6665;
    np.remote_port = 6666;
    memset(np.remote_mac, 0xff, sizeof(np.remote_mac));
    // The parser cuts its string up: a copy keeps the parameter readable.
    char opt[sizeof(target)];
    strlcpy(opt, target, sizeof(opt));
    if (netpoll_parse_options(&np, opt))
        return -EINVAL;
    int err = netpoll_setup(&np);
    if (err)
        return err;
    set_up = true;
    char msg[PAYLOAD + 1];
    for (int n = 0; n < count; n++) {
        memcpy(msg, "netpoll ", 8);
        for (int d = 0, v = n; d < 8; d++, v /= 10)
            msg[15 - d] = (char)('0' + v % 10);
        for (int i = 16; i < PAYLOAD; i++)
            msg[i] = (char)('a' + (n + i) % 26);
        netpoll_send_udp(&np, msg, PAYLOAD);
    }
    printk(KERN_INFO "netpoll_test: sent %d datagrams\n", count);
    return 0;
}

void netpoll_test_exit()
{
    if (set_up)
        netpoll_cleanup(&np);
}

} // namespace

module_param_string(target, target, sizeof(target), 0);
MODULE_PARM_DESC(target, "the flow: [lport]@[laddr]/[dev],[rport]@raddr/[rmac]");
module_param(count, int, 0);
MODULE_PARM_DESC(count, "datagrams to send at load");

module_init(netpoll_test_init);
module_exit(netpoll_test_exit);
