// Stand-ins for the microcode core until its code is merged: the core is
// merged in this branch, so nothing stands in here.
