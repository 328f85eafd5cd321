/*
 * Reports that allocations are not counted, with a count that stays zero.
 */
#include "tests/common/alloc_count.h"

bool korvo_alloc_counting() {
    return false;
}

unsigned long korvo_alloc_count() {
    return 0;
}
