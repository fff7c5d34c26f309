// Interface identifiers and the random identifier of privacy addresses:
// byte arithmetic over plain views, with no kernel state, so the host
// tests run the very code the kernel does.
#include <tovix/addrconf_calc.h>

namespace {

// Hardware types that carry an identifier.
constexpr unsigned short HW_ETHER = 1;
constexpr unsigned short HW_ARCNET = 7;
constexpr unsigned short HW_IEEE1394 = 24;
constexpr unsigned short HW_INFINIBAND = 32;
constexpr unsigned short HW_TUNNEL6 = 769;
constexpr unsigned short HW_FDDI = 774;
constexpr unsigned short HW_SIT = 776;
constexpr unsigned short HW_IPGRE = 778;
constexpr unsigned short HW_IEEE802154 = 804;
constexpr unsigned short HW_6LOWPAN = 825;

void copy(u8 *to, const u8 *from, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        to[i] = from[i];
}

// Ethernet's 48 bits around ff:fe (or the device's `dev_id`, which keeps
// devices sharing one hardware address apart), universal bit inverted.
int eui48_ifid(u8 *eui, const u8 *addr, unsigned short dev_id)
{
    copy(eui, addr, 3);
    copy(eui + 5, addr + 3, 3);
    if (dev_id) {
        eui[3] = (u8)(dev_id >> 8);
        eui[4] = (u8)dev_id;
    } else {
        eui[3] = 0xff;
        eui[4] = 0xfe;
        eui[0] ^= 2;
    }
    return 0;
}

u32 ipv4_host_order(u32 net_order)
{
    const u8 *b = reinterpret_cast<const u8 *>(&net_order);
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

// Private, loopback, link-local, documentation, relay, benchmark and
// multicast ranges, and the limited broadcast: no universal identifier.
bool ipv4_is_local_range(u32 a)
{
    struct range {
        u32 net;
        u32 mask;
    };
    static constexpr range local[] = {
        {0x00000000, 0xff000000}, {0x0a000000, 0xff000000}, {0x7f000000, 0xff000000},
        {0xa9fe0000, 0xffff0000}, {0xac100000, 0xfff00000}, {0xc0000200, 0xffffff00},
        {0xc0586300, 0xffffff00}, {0xc0a80000, 0xffff0000}, {0xc6120000, 0xfffe0000},
        {0xe0000000, 0xf0000000}, {0xffffffff, 0xffffffff},
    };
    for (const range &r : local)
        if ((a & r.mask) == r.net)
            return true;
    return false;
}

u32 first_four_bytes(const u8 *addr)
{
    u32 v;
    copy(reinterpret_cast<u8 *>(&v), addr, 4);
    return v;
}

} // namespace

extern "C" {

int __ipv6_isatap_ifid(u8 *eui, u32 addr)
{
    if (addr == 0)
        return -1;
    eui[0] = ipv4_is_local_range(ipv4_host_order(addr)) ? 0x00 : 0x02;
    eui[1] = 0;
    eui[2] = 0x5e;
    eui[3] = 0xfe;
    copy(eui + 4, reinterpret_cast<const u8 *>(&addr), 4);
    return 0;
}

int ipv6_ifid_of(u8 *eui, const struct ipv6_ifid_hw *hw)
{
    switch (hw->type) {
    case HW_ETHER:
    case HW_FDDI:
        if (hw->addr_len != 6)
            return -1;
        return eui48_ifid(eui, hw->addr, hw->dev_id);
    case HW_ARCNET:
        if (hw->addr_len != 1)
            return -1;
        for (int i = 0; i < 7; i++)
            eui[i] = 0;
        eui[7] = hw->addr[0];
        return 0;
    case HW_INFINIBAND:
        if (hw->addr_len != 20)
            return -1;
        copy(eui, hw->addr + 12, 8);
        eui[0] |= 2;
        return 0;
    case HW_SIT:
        if (!hw->isatap)
            return -1;
        return __ipv6_isatap_ifid(eui, first_four_bytes(hw->addr));
    case HW_IPGRE:
        return __ipv6_isatap_ifid(eui, first_four_bytes(hw->addr));
    case HW_IEEE802154:
    case HW_6LOWPAN:
        if (hw->addr_len != 8)
            return -1;
        copy(eui, hw->addr, 8);
        eui[0] ^= 2;
        return 0;
    case HW_IEEE1394:
        if (hw->addr_len != 16)
            return -1;
        copy(eui, hw->addr, 8);
        eui[0] ^= 2;
        return 0;
    case HW_TUNNEL6:
        // From the address the tunnel was made with, whatever it has now.
        eui48_ifid(eui, hw->perm_addr, 0);
        return 0;
    default:
        return -1;
    }
}

bool ipv6_rndid_reserved(const u8 *id)
{
    // fdff:ffff:ffff:ff80 and up: the reserved subnet anycast identifiers.
    bool anycast = id[0] == 0xfd && id[7] >= 0x80;
    for (int i = 1; anycast && i < 7; i++)
        anycast = id[i] == 0xff;
    if (anycast)
        return true;
    if (id[0] == 0 && id[1] == 0 && id[2] == 0x5e && id[3] == 0xfe)
        return true;
    for (int i = 0; i < 8; i++)
        if (id[i])
            return false;
    return true;
}

void ipv6_rndid_draw(u8 *id, void (*draw)(void *buf, int nbytes))
{
    do {
        draw(id, 8);
        id[0] &= (u8)~0x02;
    } while (ipv6_rndid_reserved(id));
}

} // extern "C"
