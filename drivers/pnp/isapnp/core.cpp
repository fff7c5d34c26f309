// ISA Plug and Play: isolation of the cards through the three ports of
// the ISA PnP protocol, reading their resource data into PnP cards and
// devices, and programming a logical device's configuration registers.
// Isolation and list building run once in the init thread; afterwards
// every configuration phase holds isapnp_cfg_mutex.
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/kstrtox.h>
#include <tovix/mutex.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/io.h>

#include "isapnp.h"

int isapnp_disable;
int isapnp_rdp;
static int isapnp_reset = 1;
static int isapnp_verbose = 1;

namespace {

constexpr u16 ISAPNP_ADDRESS = 0x279;
constexpr u16 ISAPNP_WRITE_DATA = 0xa79;
constexpr int ISAPNP_MAX_COMPAT = 4;

// Configuration registers.
constexpr unsigned char ISAPNP_CFG_ACTIVATE = 0x30;
constexpr unsigned char ISAPNP_CFG_MEM = 0x40;
constexpr unsigned char ISAPNP_CFG_PORT = 0x60;
constexpr unsigned char ISAPNP_CFG_IRQ = 0x70;
constexpr unsigned char ISAPNP_CFG_DMA = 0x74;

// Resource data tags.
constexpr unsigned char PNPVERNO = 0x01, LOGDEVID = 0x02, COMPATDEVID = 0x03, IRQ = 0x04, DMA = 0x05,
                        STARTDEP = 0x06, ENDDEP = 0x07, IOPORT = 0x08, FIXEDIO = 0x09, VENDOR_SHORT = 0x0e,
                        END = 0x0f;
constexpr unsigned char MEM = 0x81, ANSISTR = 0x82, UNICODESTR = 0x83, VENDOR_LONG = 0x84, MEM32 = 0x85,
                        FIXEDMEM32 = 0x86;

int isapnp_csn_count;
int isapnp_claimed_rdp; // the read port isolation holds, 0 for none
unsigned char isapnp_checksum_value;
DEFINE_MUTEX(isapnp_cfg_mutex);

inline void write_data(unsigned char x) { outb(x, ISAPNP_WRITE_DATA); }
inline void write_address(unsigned char x)
{
    outb(x, ISAPNP_ADDRESS);
    udelay(20);
}
inline unsigned char read_data(void) { return inb((u16)isapnp_rdp); }

unsigned char isapnp_read_byte(unsigned char idx)
{
    write_address(idx);
    return read_data();
}

unsigned short isapnp_read_word(unsigned char idx)
{
    unsigned short val = isapnp_read_byte(idx);
    val = (unsigned short)((val << 8) + isapnp_read_byte((unsigned char)(idx + 1)));
    return val;
}

void isapnp_write_word(unsigned char idx, unsigned short val)
{
    isapnp_write_byte(idx, (unsigned char)(val >> 8));
    isapnp_write_byte((unsigned char)(idx + 1), (unsigned char)val);
}

void isapnp_key(void)
{
    unsigned char code = 0x6a, msb;
    mdelay(1);
    write_address(0x00);
    write_address(0x00);
    write_address(code);
    for (int i = 1; i < 32; i++) {
        msb = (unsigned char)((((code & 0x01) ^ ((code & 0x02) >> 1)) << 7));
        code = (unsigned char)((code >> 1) | msb);
        write_address(code);
    }
}

void isapnp_wait(void) { isapnp_write_byte(0x02, 0x02); }
void isapnp_wake(unsigned char csn) { isapnp_write_byte(0x03, csn); }
void isapnp_device(unsigned char logdev) { isapnp_write_byte(0x07, logdev); }
void isapnp_activate(unsigned char logdev)
{
    isapnp_device(logdev);
    isapnp_write_byte(ISAPNP_CFG_ACTIVATE, 1);
    udelay(250);
}
void isapnp_deactivate(unsigned char logdev)
{
    isapnp_device(logdev);
    isapnp_write_byte(ISAPNP_CFG_ACTIVATE, 0);
    udelay(500);
}

void __init isapnp_peek(unsigned char *data, int bytes)
{
    for (int i = 1; i <= bytes; i++) {
        unsigned char d = 0;
        for (int j = 0; j < 20; j++) {
            d = isapnp_read_byte(0x05);
            if (d & 1)
                break;
            udelay(100);
        }
        if (!(d & 1)) {
            if (data != nullptr)
                *data++ = 0xff;
            continue;
        }
        d = isapnp_read_byte(0x04); // PRESDI
        isapnp_checksum_value += d;
        if (data != nullptr)
            *data++ = d;
    }
}

void isapnp_set_rdp(void)
{
    isapnp_write_byte(0x00, (unsigned char)(isapnp_rdp >> 2));
    udelay(100);
}

int isapnp_isolate_rdp_select(void)
{
    isapnp_wait();
    isapnp_key();

    // Control: reset CSN and conditionally everything else too.
    isapnp_write_byte(0x02, isapnp_reset ? 0x05 : 0x04);
    mdelay(2);

    isapnp_wait();
    isapnp_key();
    isapnp_wake(0x00);

    // The port claimed last time, which the caller may since have moved
    // past: release that one, not the next candidate.
    if (isapnp_claimed_rdp) {
        release_region(isapnp_claimed_rdp, 1);
        isapnp_claimed_rdp = 0;
    }
    int rdp = isapnp_rdp;
    isapnp_rdp = 0;
    for (; rdp <= 0x3ff; rdp += 0x20) {
        // The range where sound cards and other ISA boards usually sit.
        if (rdp >= 0x280 && rdp <= 0x380)
            continue;
        if (request_region(rdp, 1, "ISAPnP")) {
            isapnp_rdp = rdp;
            isapnp_claimed_rdp = rdp;
            break;
        }
    }
    if (!isapnp_rdp) {
        isapnp_wait();
        return -1;
    }
    isapnp_set_rdp();
    udelay(1000);
    write_address(0x01);
    udelay(1000);
    return 0;
}

int __init isapnp_isolate(void)
{
    unsigned char checksum = 0x6a;
    unsigned char chksum = 0x00;
    unsigned char bit = 0x00;
    int data;
    int csn = 0;
    int iteration = 1;

    isapnp_rdp = 0x213;
    if (isapnp_isolate_rdp_select() < 0)
        return -1;

    while (true) {
        for (int i = 1; i <= 64; i++) {
            data = read_data() << 8;
            udelay(250);
            data = data | read_data();
            udelay(250);
            if (data == 0x55aa)
                bit = 0x01;
            checksum = (unsigned char)(((((checksum ^ (checksum >> 1)) & 0x01) ^ bit) << 7) | (checksum >> 1));
            bit = 0x00;
        }
        for (int i = 65; i <= 72; i++) {
            data = read_data() << 8;
            udelay(250);
            data = data | read_data();
            udelay(250);
            if (data == 0x55aa)
                chksum |= (unsigned char)(1 << (i - 65));
        }
        if (checksum != 0x00 && checksum == chksum) {
            csn++;
            isapnp_write_byte(0x06, (unsigned char)csn);
            udelay(250);
            iteration++;
            isapnp_wake(0x00);
            isapnp_set_rdp();
            udelay(1000);
            write_address(0x01);
            udelay(1000);
            goto next;
        }
        if (iteration == 1) {
            isapnp_rdp += 0x20;
            if (isapnp_isolate_rdp_select() < 0)
                return -1;
        } else if (iteration > 1) {
            break;
        }
    next:
        if (csn == 255)
            break;
        checksum = 0x6a;
        chksum = 0x00;
        bit = 0x00;
    }
    isapnp_wait();
    isapnp_csn_count = csn;
    return csn;
}

// One resource-data item's tag: small items put the type in bits 3-6 and
// the length in bits 0-2, large items use the whole byte and a 16-bit
// length.
int __init isapnp_read_tag(unsigned char *type, unsigned short *size)
{
    unsigned char tag, tmp[2];
    isapnp_peek(&tag, 1);
    if (tag == 0) // invalid tag
        return -1;
    if (tag & 0x80) {
        *type = tag;
        isapnp_peek(tmp, 2);
        *size = (unsigned short)((tmp[1] << 8) | tmp[0]);
    } else {
        *type = (tag >> 3) & 0x0f;
        *size = tag & 0x07;
    }
    if (*type == 0xff && *size == 0xffff) // probably invalid data
        return -1;
    return 0;
}

void __init isapnp_skip_bytes(int count) { isapnp_peek(nullptr, count); }

struct pnp_dev *__init isapnp_parse_device(struct pnp_card *card, int size, int number)
{
    unsigned char tmp[6];
    isapnp_peek(tmp, size);
    char id[8];
    pnp_eisa_id_to_string((u32)(tmp[0] | (tmp[1] << 8) | (tmp[2] << 16) | ((u32)tmp[3] << 24)), id);

    struct pnp_dev *dev = pnp_alloc_dev(&isapnp_protocol, number, id);
    if (!dev)
        return nullptr;

    dev->card = card;
    dev->capabilities |= PNP_CONFIGURABLE;
    dev->capabilities |= PNP_READ;
    dev->capabilities |= PNP_WRITE;
    dev->capabilities |= PNP_DISABLE;
    pnp_init_resources(dev);
    return dev;
}

void __init isapnp_parse_irq_resource(struct pnp_dev *dev, unsigned int option_flags, int size)
{
    unsigned char tmp[3];
    isapnp_peek(tmp, size);
    unsigned long bits = (unsigned long)((tmp[1] << 8) | tmp[0]);
    struct pnp_irq_mask map;
    bitmap_zero(map.bits, PNP_IRQ_NR);
    for (int i = 0; i < 16; i++)
        if (bits & (1ul << i))
            __set_bit(i, map.bits);
    unsigned char flags = IORESOURCE_IRQ_HIGHEDGE;
    if (size > 2)
        flags = tmp[2];
    pnp_register_irq_resource(dev, option_flags, &map, flags);
}

void __init isapnp_parse_dma_resource(struct pnp_dev *dev, unsigned int option_flags, int size)
{
    unsigned char tmp[2];
    isapnp_peek(tmp, size);
    pnp_register_dma_resource(dev, option_flags, tmp[0], tmp[1]);
}

void __init isapnp_parse_port_resource(struct pnp_dev *dev, unsigned int option_flags, int size)
{
    unsigned char tmp[7];
    isapnp_peek(tmp, size);
    resource_size_t min = (tmp[2] << 8) | tmp[1];
    resource_size_t max = (tmp[4] << 8) | tmp[3];
    resource_size_t align = tmp[5];
    resource_size_t len = tmp[6];
    unsigned char flags = tmp[0] ? IORESOURCE_IO_16BIT_ADDR : 0;
    pnp_register_port_resource(dev, option_flags, min, max, align, len, flags);
}

void __init isapnp_parse_fixed_port_resource(struct pnp_dev *dev, unsigned int option_flags, int size)
{
    unsigned char tmp[3];
    isapnp_peek(tmp, size);
    resource_size_t base = (tmp[1] << 8) | tmp[0];
    resource_size_t len = tmp[2];
    pnp_register_port_resource(dev, option_flags, base, base, 0, len, IORESOURCE_IO_FIXED);
}

void __init isapnp_parse_mem_resource(struct pnp_dev *dev, unsigned int option_flags, int size)
{
    unsigned char tmp[9];
    isapnp_peek(tmp, size);
    resource_size_t min = ((tmp[2] << 8) | tmp[1]) << 8;
    resource_size_t max = ((tmp[4] << 8) | tmp[3]) << 8;
    resource_size_t align = (tmp[6] << 8) | tmp[5];
    resource_size_t len = ((tmp[8] << 8) | tmp[7]) << 8;
    pnp_register_mem_resource(dev, option_flags, min, max, align, len, tmp[0]);
}

u32 le32(const unsigned char *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

void __init isapnp_parse_mem32_resource(struct pnp_dev *dev, unsigned int option_flags, int size)
{
    unsigned char tmp[17];
    isapnp_peek(tmp, size);
    pnp_register_mem_resource(dev, option_flags, le32(tmp + 1), le32(tmp + 5), le32(tmp + 9), le32(tmp + 13),
                              tmp[0]);
}

void __init isapnp_parse_fixed_mem32_resource(struct pnp_dev *dev, unsigned int option_flags, int size)
{
    unsigned char tmp[9];
    isapnp_peek(tmp, size);
    resource_size_t base = le32(tmp + 1);
    pnp_register_mem_resource(dev, option_flags, base, base, 0, le32(tmp + 5), tmp[0]);
}

void __init isapnp_parse_name(char *name, unsigned int name_max, unsigned short *size)
{
    if (name[0] == '\0') {
        unsigned short size1 = *size >= name_max ? (unsigned short)(name_max - 1) : *size;
        isapnp_peek((unsigned char *)name, size1);
        name[size1] = '\0';
        *size -= size1;
        // clean whitespace from end of string
        while (size1 > 0 && name[--size1] == ' ')
            name[size1] = '\0';
    }
}

// Returns 1 when the card's map ended (end tag or read error), 0 when a
// new logical device starts the next pass.
int __init isapnp_create_device(struct pnp_card *card, unsigned short size)
{
    int number = 0, skip = 0, priority, compat = 0;
    unsigned char type, tmp[17];
    unsigned int option_flags;
    struct pnp_dev *dev;

    if ((dev = isapnp_parse_device(card, size, number++)) == nullptr)
        return 1;
    option_flags = 0;
    pnp_add_card_device(card, dev);

    while (true) {
        if (isapnp_read_tag(&type, &size) < 0)
            return 1;
        if (skip && type != LOGDEVID && type != END)
            goto skip_item;
        switch (type) {
        case LOGDEVID:
            if (size >= 5 && size <= 6) {
                if ((dev = isapnp_parse_device(card, size, number++)) == nullptr)
                    return 1;
                size = 0;
                skip = 0;
                option_flags = 0;
                pnp_add_card_device(card, dev);
            } else {
                skip = 1;
            }
            compat = 0;
            break;
        case COMPATDEVID:
            if (size == 4 && compat < ISAPNP_MAX_COMPAT) {
                isapnp_peek(tmp, 4);
                char id[8];
                pnp_eisa_id_to_string(le32(tmp), id);
                pnp_add_id(dev, id);
                compat++;
                size = 0;
            }
            break;
        case IRQ:
            if (size < 2 || size > 3)
                goto skip_item;
            isapnp_parse_irq_resource(dev, option_flags, size);
            size = 0;
            break;
        case DMA:
            if (size != 2)
                goto skip_item;
            isapnp_parse_dma_resource(dev, option_flags, size);
            size = 0;
            break;
        case STARTDEP:
            if (size > 1)
                goto skip_item;
            priority = PNP_RES_PRIORITY_ACCEPTABLE;
            if (size > 0) {
                isapnp_peek(tmp, size);
                priority = tmp[0];
                size = 0;
            }
            option_flags = pnp_new_dependent_set(dev, priority);
            break;
        case ENDDEP:
            if (size != 0)
                goto skip_item;
            option_flags = 0;
            break;
        case IOPORT:
            if (size != 7)
                goto skip_item;
            isapnp_parse_port_resource(dev, option_flags, size);
            size = 0;
            break;
        case FIXEDIO:
            if (size != 3)
                goto skip_item;
            isapnp_parse_fixed_port_resource(dev, option_flags, size);
            size = 0;
            break;
        case VENDOR_SHORT:
            break;
        case MEM:
            if (size != 9)
                goto skip_item;
            isapnp_parse_mem_resource(dev, option_flags, size);
            size = 0;
            break;
        case ANSISTR:
            isapnp_parse_name(dev->name, sizeof(dev->name), &size);
            break;
        case UNICODESTR:
        case VENDOR_LONG:
            break;
        case MEM32:
            if (size != 17)
                goto skip_item;
            isapnp_parse_mem32_resource(dev, option_flags, size);
            size = 0;
            break;
        case FIXEDMEM32:
            if (size != 9)
                goto skip_item;
            isapnp_parse_fixed_mem32_resource(dev, option_flags, size);
            size = 0;
            break;
        case END:
            if (size > 0)
                isapnp_skip_bytes(size);
            return 1;
        default:
            dev_err(&dev->dev, "unknown tag %#x (card %i), ignored\n", type, card->number);
        }
    skip_item:
        if (size > 0)
            isapnp_skip_bytes(size);
    }
    return 0;
}

void __init isapnp_parse_resource_map(struct pnp_card *card)
{
    unsigned char type, tmp[17];
    unsigned short size;

    while (true) {
        if (isapnp_read_tag(&type, &size) < 0)
            return;
        switch (type) {
        case PNPVERNO:
            if (size != 2)
                goto skip_item;
            isapnp_peek(tmp, 2);
            card->pnpver = tmp[0];
            card->productver = tmp[1];
            size = 0;
            break;
        case LOGDEVID:
            if (size >= 5 && size <= 6) {
                if (isapnp_create_device(card, size) == 1)
                    return;
                size = 0;
            }
            break;
        case VENDOR_SHORT:
            break;
        case ANSISTR:
            isapnp_parse_name(card->name, sizeof(card->name), &size);
            break;
        case UNICODESTR:
        case VENDOR_LONG:
            break;
        case END:
            if (size > 0)
                isapnp_skip_bytes(size);
            return;
        default:
            dev_err(&card->dev, "unknown tag %#x, ignored\n", type);
        }
    skip_item:
        if (size > 0)
            isapnp_skip_bytes(size);
    }
}

void __init isapnp_build_device_list(void)
{
    unsigned char header[9];

    isapnp_wait();
    isapnp_key();
    for (int csn = 1; csn <= isapnp_csn_count; csn++) {
        isapnp_wake((unsigned char)csn);
        isapnp_peek(header, 9);
        char id[8];
        pnp_eisa_id_to_string(le32(header), id);
        struct pnp_card *card = pnp_alloc_card(&isapnp_protocol, csn, id);
        if (!card)
            continue;

        card->serial = le32(header + 4);
        isapnp_checksum_value = 0x00;
        isapnp_parse_resource_map(card);
        if (isapnp_checksum_value != 0x00)
            dev_err(&card->dev, "invalid checksum %#x\n", isapnp_checksum_value);
        card->checksum = isapnp_checksum_value;
        pnp_add_card(card);
    }
    isapnp_wait();
}

int isapnp_get_resources(struct pnp_dev *dev)
{
    pnp_init_resources(dev);
    isapnp_cfg_begin(dev->card->number, (int)dev->number);
    dev->active = isapnp_read_byte(ISAPNP_CFG_ACTIVATE);
    if (!dev->active)
        goto __end;

    for (int tmp = 0; tmp < 8; tmp++) {
        int ret = isapnp_read_word((unsigned char)(ISAPNP_CFG_PORT + (tmp << 1)));
        pnp_add_io_resource(dev, ret, ret, ret == 0 ? IORESOURCE_DISABLED : 0);
    }
    for (int tmp = 0; tmp < 4; tmp++) {
        resource_size_t ret = (resource_size_t)isapnp_read_word((unsigned char)(ISAPNP_CFG_MEM + (tmp << 3))) << 8;
        pnp_add_mem_resource(dev, ret, ret, ret == 0 ? IORESOURCE_DISABLED : 0);
    }
    for (int tmp = 0; tmp < 2; tmp++) {
        int ret = isapnp_read_word((unsigned char)(ISAPNP_CFG_IRQ + (tmp << 1))) >> 8;
        pnp_add_irq_resource(dev, ret, ret == 0 ? IORESOURCE_DISABLED : 0);
    }
    for (int tmp = 0; tmp < 2; tmp++) {
        int ret = isapnp_read_byte((unsigned char)(ISAPNP_CFG_DMA + tmp));
        pnp_add_dma_resource(dev, ret, ret == 4 ? IORESOURCE_DISABLED : 0);
    }

__end:
    isapnp_cfg_end();
    return 0;
}

int isapnp_set_resources(struct pnp_dev *dev)
{
    struct resource *res;
    isapnp_cfg_begin(dev->card->number, (int)dev->number);
    dev->active = 1;
    for (int tmp = 0; tmp < 8; tmp++) {
        res = pnp_get_resource(dev, IORESOURCE_IO, tmp);
        if (res && !(res->flags & IORESOURCE_DISABLED))
            isapnp_write_word((unsigned char)(ISAPNP_CFG_PORT + (tmp << 1)), (unsigned short)res->start);
    }
    for (int tmp = 0; tmp < 2; tmp++) {
        res = pnp_get_resource(dev, IORESOURCE_IRQ, tmp);
        if (res && !(res->flags & IORESOURCE_DISABLED)) {
            int irq = (int)res->start;
            if (irq == 2)
                irq = 9;
            isapnp_write_byte((unsigned char)(ISAPNP_CFG_IRQ + (tmp << 1)), (unsigned char)irq);
        }
    }
    for (int tmp = 0; tmp < 2; tmp++) {
        res = pnp_get_resource(dev, IORESOURCE_DMA, tmp);
        if (res && !(res->flags & IORESOURCE_DISABLED))
            isapnp_write_byte((unsigned char)(ISAPNP_CFG_DMA + tmp), (unsigned char)res->start);
    }
    for (int tmp = 0; tmp < 4; tmp++) {
        res = pnp_get_resource(dev, IORESOURCE_MEM, tmp);
        if (res && !(res->flags & IORESOURCE_DISABLED))
            isapnp_write_word((unsigned char)(ISAPNP_CFG_MEM + (tmp << 3)), (unsigned short)((res->start >> 8) & 0xffff));
    }
    isapnp_activate((unsigned char)dev->number);
    isapnp_cfg_end();
    return 0;
}

int isapnp_disable_resources(struct pnp_dev *dev)
{
    if (!dev->active)
        return -EINVAL;
    isapnp_cfg_begin(dev->card->number, (int)dev->number);
    isapnp_deactivate((unsigned char)dev->number);
    dev->active = 0;
    isapnp_cfg_end();
    return 0;
}

int __init isapnp_setup_disable(char *)
{
    isapnp_disable = 1;
    return 1;
}

int __init isapnp_setup_isapnp(char *str)
{
    (void)((get_option(&str, &isapnp_rdp) == 2) && (get_option(&str, &isapnp_reset) == 2) &&
           (get_option(&str, &isapnp_verbose) == 2));
    return 1;
}

int __init isapnp_init(void)
{
    struct pnp_card *card;
    struct pnp_dev *dev;

    if (isapnp_disable) {
        pr_info("isapnp: ISA Plug & Play support disabled\n");
        return 0;
    }
    if (!request_region(ISAPNP_WRITE_DATA, 1, "isapnp write")) {
        pr_err("isapnp: Write Data Register 0x%x already used\n", ISAPNP_WRITE_DATA);
        return -EBUSY;
    }
    if (pnp_register_protocol(&isapnp_protocol) < 0)
        return -EBUSY;

    pr_info("isapnp: Scanning for PnP cards...\n");
    if (isapnp_rdp >= 0x203 && isapnp_rdp <= 0x3ff) {
        isapnp_rdp |= 3;
        if (!request_region(isapnp_rdp, 1, "isapnp read")) {
            pr_err("isapnp: Read Data Register 0x%x already used\n", isapnp_rdp);
            release_region(ISAPNP_WRITE_DATA, 1);
            return -EBUSY;
        }
        isapnp_set_rdp();
    }
    if (isapnp_rdp < 0x203 || isapnp_rdp > 0x3ff) {
        int cards = isapnp_isolate();
        if (cards < 0 || (isapnp_rdp < 0x203 || isapnp_rdp > 0x3ff)) {
            if (isapnp_claimed_rdp)
                release_region(isapnp_claimed_rdp, 1);
            isapnp_claimed_rdp = 0;
            release_region(ISAPNP_WRITE_DATA, 1);
            pr_info("isapnp: No Plug & Play device found\n");
            return 0;
        }
        // The isolation's claim becomes the read port's own.
        release_region(isapnp_claimed_rdp, 1);
        request_region(isapnp_rdp, 1, "isapnp read");
        isapnp_claimed_rdp = 0;
    }
    isapnp_build_device_list();
    int cards = 0;

    protocol_for_each_card(&isapnp_protocol, card)
    {
        cards++;
        if (isapnp_verbose) {
            dev_info(&card->dev, "card '%s'\n", card->name[0] ? card->name : "unknown");
            if (isapnp_verbose < 2)
                continue;
            card_for_each_dev(card, dev)
            {
                dev_info(&card->dev, "device '%s'\n", dev->name[0] ? dev->name : "unknown");
            }
        }
    }
    if (cards)
        pr_info("isapnp: %i Plug & Play card%s detected total\n", cards, cards > 1 ? "s" : "");
    else
        pr_info("isapnp: No Plug & Play card found\n");

    isapnp_proc_init();
    return 0;
}

} // namespace

void isapnp_write_byte(unsigned char idx, unsigned char val)
{
    write_address(idx);
    write_data(val);
}

unsigned char isapnp_read_register(unsigned char idx) { return isapnp_read_byte(idx); }

int isapnp_present(void)
{
    struct pnp_card *card;
    pnp_for_each_card(card)
    {
        if (card->protocol == &isapnp_protocol)
            return 1;
    }
    return 0;
}

int isapnp_cfg_begin(int csn, int logdev)
{
    if (csn < 1 || csn > isapnp_csn_count || logdev > 10)
        return -EINVAL;
    mutex_lock(&isapnp_cfg_mutex);
    isapnp_wait();
    isapnp_key();
    isapnp_wake((unsigned char)csn);
    if (logdev >= 0)
        isapnp_device((unsigned char)logdev);
    return 0;
}

int isapnp_cfg_end(void)
{
    isapnp_wait();
    mutex_unlock(&isapnp_cfg_mutex);
    return 0;
}

struct pnp_protocol isapnp_protocol = {
    .protocol_list = LIST_HEAD_INIT(isapnp_protocol.protocol_list),
    .name = "ISA Plug and Play",
    .get = isapnp_get_resources,
    .set = isapnp_set_resources,
    .disable = isapnp_disable_resources,
    .can_wakeup = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .number = 0,
    .dev = {},
    .cards = LIST_HEAD_INIT(isapnp_protocol.cards),
    .devices = LIST_HEAD_INIT(isapnp_protocol.devices),
};

device_initcall(isapnp_init);
__setup("noisapnp", isapnp_setup_disable);
__setup("isapnp=", isapnp_setup_isapnp);
