// PnP ids: how they are stored, compared and converted from the compressed
// EISA form.  Pure functions over the id lists; no lock (the lists are
// filled before a device or card is visible and never change afterwards).
#include <tovix/ctype.h>
#include <tovix/pnp.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

// Vendor letters stay as given; the digits are kept lower-case.
pnp_id *make_id(const char *id)
{
    auto *dev_id = static_cast<pnp_id *>(kzalloc(sizeof(pnp_id), GFP_KERNEL_CTX));
    if (!dev_id)
        return nullptr;
    for (int i = 0; i < 7 && id[i]; i++) {
        char c = id[i];
        dev_id->id[i] = (i >= 3 && c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    dev_id->id[7] = '\0';
    return dev_id;
}

void append_id(pnp_id **head, pnp_id *dev_id)
{
    while (*head)
        head = &(*head)->next;
    *head = dev_id;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

bool id_matches(const char *have, const char *want)
{
    if (memcmp(have, want, 3) != 0)
        return false;
    for (int i = 3; i < 7; i++) {
        if (want[i] == 'X' || have[i] == 'X')
            continue;
        if (upper(have[i]) != upper(want[i]))
            return false;
    }
    return true;
}

} // namespace

struct pnp_id *pnp_add_id(struct pnp_dev *dev, const char *id)
{
    pnp_id *dev_id = make_id(id);
    if (dev_id)
        append_id(&dev->id, dev_id);
    return dev_id;
}

struct pnp_id *pnp_add_card_id(struct pnp_card *card, const char *id)
{
    pnp_id *dev_id = make_id(id);
    if (dev_id)
        append_id(&card->id, dev_id);
    return dev_id;
}

int compare_pnp_id(struct pnp_id *pos, const char *id)
{
    if (!pos || !id || strlen(id) != 7)
        return 0;
    if (memcmp(id, "ANYDEVS", 7) == 0)
        return 1;
    for (; pos; pos = pos->next) {
        if (id_matches(pos->id, id))
            return 1;
    }
    return 0;
}

const struct pnp_device_id *pnp_match_device(const struct pnp_driver *drv, const struct pnp_dev *dev)
{
    const struct pnp_device_id *drv_id = drv->id_table;
    if (!drv_id)
        return nullptr;
    for (; drv_id->id[0]; drv_id++) {
        if (compare_pnp_id(dev->id, drv_id->id))
            return drv_id;
    }
    return nullptr;
}

void pnp_eisa_id_to_string(u32 id, char *str)
{
    // The id is stored little-endian but read as a big-endian word.
    id = ((id & 0xff) << 24) | ((id & 0xff00) << 8) | ((id >> 8) & 0xff00) | (id >> 24);
    static const char hex[] = "0123456789abcdef";
    str[0] = (char)('@' + ((id >> 26) & 0x1f));
    str[1] = (char)('@' + ((id >> 21) & 0x1f));
    str[2] = (char)('@' + ((id >> 16) & 0x1f));
    str[3] = hex[(id >> 12) & 0xf];
    str[4] = hex[(id >> 8) & 0xf];
    str[5] = hex[(id >> 4) & 0xf];
    str[6] = hex[id & 0xf];
    str[7] = '\0';
}

char *pnp_resource_type_name(struct resource *res)
{
    switch (resource_type(res)) {
    case IORESOURCE_IO:
        return const_cast<char *>("io");
    case IORESOURCE_MEM:
        return const_cast<char *>("mem");
    case IORESOURCE_IRQ:
        return const_cast<char *>("irq");
    case IORESOURCE_DMA:
        return const_cast<char *>("dma");
    case IORESOURCE_BUS:
        return const_cast<char *>("bus");
    }
    return const_cast<char *>("unknown");
}

void pnp_convert_id(char *buf, unsigned short vendor, unsigned short device)
{
    sprintf(buf, "%c%c%c%x%x%x%x", 'A' + ((vendor >> 2) & 0x3f) - 1,
            'A' + (((vendor & 3) << 3) | ((vendor >> 13) & 7)) - 1, 'A' + ((vendor >> 8) & 0x1f) - 1,
            (device >> 4) & 0x0f, device & 0x0f, (device >> 12) & 0x0f, (device >> 8) & 0x0f);
}
