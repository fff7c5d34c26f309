// Stand-ins for the GPIO library's lookups until its code is merged: the
// library is merged here, so none is left.
