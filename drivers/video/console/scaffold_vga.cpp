// Temporary definitions of the console core's symbols the display drivers
// link against, until the console core itself is merged.  (In the console
// core's branch they are all real; nothing is left here.)
