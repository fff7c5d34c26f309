// Emptied in h-vtsel's merge of h-vga: everything this file stood in for
// comes from the console core (h-vtcore) and the console maps (h-vtsel),
// and conswitchp from the console core's own scaffold.
