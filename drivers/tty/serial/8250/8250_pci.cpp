// PCI serial boards.  Their driver comes with the PCI bus layer; until
// then no board is bound and start-up goes on.
#include <tovix/init.h>
#include <tovix/not_built.h>

namespace {

int serial8250_pci_init(void)
{
    NOT_BUILT("PCI serial boards");
    return 0;
}

} // namespace

device_initcall(serial8250_pci_init);
