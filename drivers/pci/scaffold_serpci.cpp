// Stand-ins for the PCI serial boards' quirk table until it is linked.
// (On this branch the table is linked: nothing stands in.)
