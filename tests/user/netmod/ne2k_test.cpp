// The NE2000 front end on QEMU's cards: nscore and ne2kfront loaded, eth0
// made with the station address from the card's PROM, brought up, and ARP
// requests for QEMU's user-network gateway (10.0.2.2) answered through the
// card, enough of them to go round its receive ring; then removal takes
// the device away.  One case per card, named
// on the command line by the boot that has that card.
#include "netmod/netmod_client.h"

#include <uapi/tovix/if_ether.h>

namespace {

using namespace netmod_client;

constexpr unsigned char CARD_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr unsigned char OUR_IP[4] = {10, 0, 2, 15}, GATEWAY_IP[4] = {10, 0, 2, 2};

// An ARP request who-has GATEWAY_IP from the card's address.
size_t arp_request(unsigned char *f)
{
    memcpy(f, BCAST_MAC, 6);
    memcpy(f + 6, CARD_MAC, 6);
    f[12] = 0x08;
    f[13] = 0x06;
    const unsigned char arp[8] = {0, 1, 0x08, 0x00, 6, 4, 0, 1}; // Ethernet, IPv4, request
    memcpy(f + 14, arp, 8);
    memcpy(f + 22, CARD_MAC, 6);
    memcpy(f + 28, OUR_IP, 4);
    memset(f + 32, 0, 6);
    memcpy(f + 38, GATEWAY_IP, 4);
    return 42; // the card pads it to 60
}

// Whether `f` is the gateway's answer to us.
bool arp_reply(const unsigned char *f, long n)
{
    return n >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[20] == 0 && f[21] == 2 &&
           memcmp(f + 28, GATEWAY_IP, 4) == 0 && memcmp(f + 32, CARD_MAC, 6) == 0 &&
           memcmp(f + 38, OUR_IP, 4) == 0 && !(f[22] & 1);
}

bool file_has_interrupt_line()
{
    return read_file("/proc/interrupts", text, sizeof(text)) > 0 && contains(text, "ne2kfront");
}

int through_the_card(const char *args)
{
    CHECK(load("nscore.ko", "") == 0);
    CHECK(load("ne2kfront.ko", args) == 0);
    link l = get_link("eth0");
    CHECK(l.found);
    CHECK(l.addr_len == 6 && memcmp(l.addr, CARD_MAC, 6) == 0);
    CHECK(file_has_interrupt_line());

    // A card has a transmit queue: its frames pass the default discipline.
    CHECK(l.txqlen == 1000);
    CHECK(set_up(l.index) == 0);
    int fd = psock(SOCK_RAW, ETH_P_ARP);
    CHECK(fd >= 0);
    CHECK(pbind(fd, l.index, ETH_P_ARP) == 0);
    unsigned char req[64], ans[1600];
    size_t len = arp_request(req);
    // Each answer takes a page of the 52-page ring: 60 of them go round
    // it.  The gateway answers at once; a busy host may lose time, not
    // frames, so each gets a few tries with long waits.
    for (int round = 0; round < 60; round++) {
        bool answered = false;
        for (int tries = 0; tries < 5 && !answered; tries++) {
            CHECK(psend_to(fd, req, len, l.index, ETH_P_ARP, BCAST_MAC) == (long)len);
            while (!answered && readable(fd, 3000)) {
                long n = precv(fd, ans, sizeof(ans));
                answered = arp_reply(ans, n);
            }
        }
        CHECK(answered);
    }
    sys_close(fd);

    link after = get_link("eth0");
    CHECK(after.stats.tx_packets >= 60 && after.stats.rx_packets >= 60);
    CHECK(after.stats.tx_bytes >= 60 * 60);
    CHECK(after.stats.rx_errors == 0 && after.stats.tx_errors == 0);

    CHECK(change_link(l.index, 0, IFF_UP) == 0);
    CHECK(delete_module("nscore", O_NONBLOCK) == -EWOULDBLOCK);
    CHECK(delete_module("ne2kfront", O_NONBLOCK) == 0);
    CHECK(!get_link("eth0").found);
    CHECK(delete_module("nscore", O_NONBLOCK) == 0);
    return 0;
}

int pci() { return through_the_card(""); }
int isa() { return through_the_card("io=0x300 irq=10"); }

} // namespace

CASES({"ne2k_pci", pci}, {"ne2k_isa", isa})
