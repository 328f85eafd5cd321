/*
 * Both globals start at zero, so no errno is recorded and no trace bits are set.
 */
#include "support/globals.h"

std::int32_t ErrNo = 0;
int debuglevel = 0;
