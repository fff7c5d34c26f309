// Serial ports and modems described by Plug and Play (ACPI or the PnP
// BIOS): the PnP driver "serial" registers one 8250 port per device from
// its assigned resources.  Devices listed only by a wildcard are taken when
// their name looks like a modem and they can sit at a standard COM address;
// an infrared port only reserves its slot.
#include <tovix/errno.h>
#include <tovix/pnp.h>
#include <tovix/string.h>

#include "8250.h"

namespace {

constexpr unsigned long UNKNOWN_DEV = 0x3000;
constexpr unsigned long CIR_PORT = 0x0800;

#define ID(x) {x, 0}
const struct pnp_device_id pnp_dev_table[] = {
    ID("AAC000F"), ID("ADC0001"), ID("ADC0002"), ID("AEI0250"), ID("AEI1240"), ID("AKY1021"), ID("AZT4001"),
    ID("BDP3336"), ID("BRI0A49"), ID("BRI1400"), ID("BRI3400"), ID("BRI0A49"), ID("BDP3336"), ID("CPI4050"),
    ID("CTL3001"), ID("CTL3011"), ID("DAV0336"), ID("DMB1032"), ID("DMB2001"), ID("ETT0002"), ID("FUJ0202"),
    ID("FUJ0205"), ID("FUJ0206"), ID("FUJ0209"), ID("GVC000F"), ID("GVC0303"), ID("HAY0001"), ID("HAY000C"),
    ID("HAY000D"), ID("HAY5670"), ID("HAY5674"), ID("HAY5675"), ID("HAYF000"), ID("HAYF001"), ID("IBM0033"),
    ID("PNP4972"), ID("IXDC801"), ID("IXDC901"), ID("IXDD801"), ID("IXDD901"), ID("IXDF401"), ID("IXDF801"),
    ID("IXDF901"), ID("KOR4522"), ID("KORF661"), ID("LAS4040"), ID("LAS4540"), ID("LAS5440"), ID("MNP0281"),
    ID("MNP0336"), ID("MNP0339"), ID("MNP0342"), ID("MNP0500"), ID("MNP0501"), ID("MNP0502"), ID("MOT1105"),
    ID("MOT1111"), ID("MOT1114"), ID("MOT1115"), ID("MOT1190"), ID("MOT1501"), ID("MOT1502"), ID("MOT1505"),
    ID("MOT1509"), ID("MOT150A"), ID("MOT150F"), ID("MOT1510"), ID("MOT1550"), ID("MOT1560"), ID("MOT1580"),
    ID("MOT15B0"), ID("MOT15F0"), ID("MVX00A1"), ID("MVX00F2"), ID("nEC8241"), ID("PMC2430"), ID("PNP0500"),
    ID("PNP0501"), ID("PNPC000"), ID("PNPC001"), ID("PNPC031"), ID("PNPC032"), ID("PNPC100"), ID("PNPC101"),
    ID("PNPC102"), ID("PNPC103"), ID("PNPC104"), ID("PNPC105"), ID("PNPC106"), ID("PNPC107"), ID("PNPC108"),
    ID("PNPC109"), ID("PNPC10A"), ID("PNPC10B"), ID("PNPC10C"), ID("PNPC10D"), ID("PNPC10E"), ID("PNPC10F"),
    ID("PNP2000"), ID("ROK0030"), ID("ROK0100"), ID("ROK4120"), ID("ROK4920"), ID("RSS00A0"), ID("RSS0262"),
    ID("RSS0250"), ID("SUP1310"), ID("SUP1381"), ID("SUP1421"), ID("SUP1590"), ID("SUP1620"), ID("SUP1760"),
    ID("SUP2171"), ID("TEX0011"), ID("UAC000F"), ID("USR0000"), ID("USR0002"), ID("USR0004"), ID("USR0006"),
    ID("USR0007"), ID("USR0009"), ID("USR2002"), ID("USR2070"), ID("USR2080"), ID("USR3031"), ID("USR3050"),
    ID("USR3070"), ID("USR3080"), ID("USR3090"), ID("USR9100"), ID("USR9160"), ID("USR9170"), ID("USR9180"),
    ID("USR9190"), ID("WACFXXX"), ID("FPI2002"), ID("FUJ02B2"), ID("FUJ02B3"), ID("FUJ02B4"), ID("FUJ02B6"),
    ID("FUJ02B7"), ID("FUJ02B8"), ID("FUJ02B9"), ID("FUJ02BC"), ID("FUJ02E5"), ID("FUJ02E6"), ID("FUJ02E7"),
    ID("FUJ02E9"), ID("LTS0001"), ID("WCI0003"),
    {"PNPCXXX", UNKNOWN_DEV},
    {"PNPDXXX", UNKNOWN_DEV},
    {"WEC1022", CIR_PORT},
    {"", 0},
};
#undef ID
static_assert(sizeof(pnp_dev_table) / sizeof(pnp_dev_table[0]) == 154);

const char *const modem_names[] = {
    "MODEM", "Modem", "modem", "FAX", "Fax", "fax", "56K", "56k", "K56", "33.6", "28.8", "14.4",
    "33,600", "28,800", "14,400", "33.600", "28.800", "14.400", "33600", "28800", "14400", "V.90", "V.34", "V.32",
};

bool check_name(const char *name)
{
    for (const char *m : modem_names) {
        if (strstr(name, m))
            return true;
    }
    return false;
}

bool check_resources(struct pnp_dev *dev)
{
    static const resource_size_t base[] = {0x2f8, 0x3f8, 0x2e8, 0x3e8};
    for (resource_size_t b : base) {
        if (pnp_possible_config(dev, IORESOURCE_IO, b, 8))
            return true;
    }
    return false;
}

bool pnp_resource_valid(const struct resource *res) { return res && !(res->flags & IORESOURCE_DISABLED); }

int serial_pnp_guess_board(struct pnp_dev *dev)
{
    if (!(check_name(dev->name) || (dev->card && check_name(dev->card->name))))
        return -ENODEV;
    if (check_resources(dev))
        return 0;
    return -ENODEV;
}

int serial_pnp_probe(struct pnp_dev *dev, const struct pnp_device_id *dev_id)
{
    unsigned long flags = dev_id->driver_data;
    if (flags & UNKNOWN_DEV) {
        int ret = serial_pnp_guess_board(dev);
        if (ret < 0)
            return ret;
    }

    uart_8250_port uart;
    memset(&uart, 0, sizeof(uart));
    struct resource *irq = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
    if (pnp_resource_valid(irq))
        uart.port.irq = (unsigned int)irq->start;

    struct resource *io2 = pnp_get_resource(dev, IORESOURCE_IO, 2);
    struct resource *io0 = pnp_get_resource(dev, IORESOURCE_IO, 0);
    struct resource *mem0 = pnp_get_resource(dev, IORESOURCE_MEM, 0);
    if ((flags & CIR_PORT) && pnp_resource_valid(io2)) {
        uart.port.iobase = (unsigned long)io2->start;
        uart.port.iotype = UPIO_PORT;
    } else if (pnp_resource_valid(io0)) {
        uart.port.iobase = (unsigned long)io0->start;
        uart.port.iotype = UPIO_PORT;
    } else if (pnp_resource_valid(mem0)) {
        uart.port.mapbase = mem0->start;
        uart.port.iotype = UPIO_MEM;
        uart.port.flags = UPF_IOREMAP;
    } else {
        return -ENODEV;
    }

    if (flags & CIR_PORT) {
        uart.port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
        uart.port.type = PORT_8250_CIR;
    }

    uart.port.flags |= UPF_SKIP_TEST | UPF_BOOT_AUTOCONF;
    if (pnp_resource_valid(irq) && (irq->flags & IORESOURCE_IRQ_SHAREABLE))
        uart.port.flags |= UPF_SHARE_IRQ;
    uart.port.uartclk = 1843200;
    uart.port.dev = &dev->dev;

    int line = serial8250_register_8250_port(&uart);
    if (line < 0 || (flags & CIR_PORT))
        return -ENODEV;

    pnp_set_drvdata(dev, reinterpret_cast<void *>((long)line + 1));
    return 0;
}

void serial_pnp_remove(struct pnp_dev *dev)
{
    long line = reinterpret_cast<long>(pnp_get_drvdata(dev));
    if (line)
        serial8250_unregister_port((int)line - 1);
}

int serial_pnp_suspend(struct pnp_dev *dev, pm_message_t)
{
    long line = reinterpret_cast<long>(pnp_get_drvdata(dev));
    if (!line)
        return -ENODEV;
    serial8250_suspend_port((int)line - 1);
    return 0;
}

int serial_pnp_resume(struct pnp_dev *dev)
{
    long line = reinterpret_cast<long>(pnp_get_drvdata(dev));
    if (!line)
        return -ENODEV;
    serial8250_resume_port((int)line - 1);
    return 0;
}

struct pnp_driver serial_pnp_driver = {
    .name = "serial",
    .id_table = pnp_dev_table,
    .flags = 0,
    .probe = serial_pnp_probe,
    .remove = serial_pnp_remove,
    .shutdown = nullptr,
    .suspend = serial_pnp_suspend,
    .resume = serial_pnp_resume,
    .driver = {},
};

} // namespace

int serial8250_pnp_init(void) { return pnp_register_driver(&serial_pnp_driver); }

void serial8250_pnp_exit(void) { pnp_unregister_driver(&serial_pnp_driver); }
