/*
 * Every stub ignores its arguments and returns 0 at once, including CheckMessage and
 * CheckForAction.
 */
#include "support/dummy1.h"

void dbgprintf(int, int, const char *, ...) {}

int lprintf(int, const char *, ...) {
    return 0;
}

int CheckIplError(int) {
    return 0;
}

int SystemSleep(const char *, int, int) {
    return 0;
}

int CheckMessage() {
    return 0;
}

int CheckForAction() {
    return 0;
}
