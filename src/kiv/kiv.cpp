/*
 * Prints a notice to standard error and exits with status 1.
 */
#include <cstdio>
int main() {
    std::fprintf(stderr, "kiv: not built yet\n");
    return 1;
}
