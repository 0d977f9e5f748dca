// The corvel program: everything lives in the run sequence of corvel_main.
#include "cvtools/corvel_main.h"

int main(int argc, char** argv) { return corvel_main(argc, argv); }
