// The old lookup of ISA PnP cards and devices by vendor and device number.
// Walks the lists that enumeration filled; no device goes away at run time.
#include <tovix/pnp.h>
#include <tovix/string.h>

namespace {

bool all_ones_id(const char *id)
{
    char any[8];
    pnp_convert_id(any, 0xffff, 0xffff);
    return !memcmp(id, any, 7);
}

} // namespace

struct pnp_card *pnp_find_card(unsigned short vendor, unsigned short device, struct pnp_card *from)
{
    char id[8];
    pnp_convert_id(id, vendor, device);
    bool any = all_ones_id(id);

    struct list_head *list = from ? from->global_list.next : pnp_cards.next;
    while (list != &pnp_cards) {
        struct pnp_card *card = list_entry(list, struct pnp_card, global_list);
        if (compare_pnp_id(card->id, id) || any)
            return card;
        list = list->next;
    }
    return nullptr;
}

struct pnp_dev *pnp_find_dev(struct pnp_card *card, unsigned short vendor, unsigned short function,
                             struct pnp_dev *from)
{
    char id[8];
    pnp_convert_id(id, vendor, function);
    bool any = all_ones_id(id);

    if (card == nullptr) {
        struct list_head *list = from ? from->global_list.next : pnp_global.next;
        while (list != &pnp_global) {
            struct pnp_dev *dev = list_entry(list, struct pnp_dev, global_list);
            if (compare_pnp_id(dev->id, id) || any)
                return dev;
            list = list->next;
        }
    } else {
        struct list_head *list = card->devices.next;
        if (from) {
            list = from->card_list.next;
            if (from->card != card) // something is wrong
                return nullptr;
        }
        while (list != &card->devices) {
            struct pnp_dev *dev = list_entry(list, struct pnp_dev, card_list);
            if (compare_pnp_id(dev->id, id))
                return dev;
            list = list->next;
        }
    }
    return nullptr;
}
