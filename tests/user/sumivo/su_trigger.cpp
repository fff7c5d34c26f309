// The trigger of the Sumivo user boots: its first execution makes the
// kernel run the test loader and activate the module before this program
// starts; the program itself has nothing to do.
int main(int, char **, char **) { return 0; }
