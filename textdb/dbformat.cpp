#include "textdb/dbformat.h"

int IndexLines(char *text, std::size_t len, int want, std::int32_t *arr) {
    arr[0] = 0;
    int n = 1;
    std::size_t pos = 0;
    for (;;) {
        // Ends line n - 1 at its line end, also the last line indexed.
        while (!IsLineEnd(text[pos]))
            ++pos;
        text[pos] = '\0';
        ++pos;
        // The terminator at text[len] may start one last, empty line; nothing after it is text.
        if (n >= want || pos > len) break;
        arr[n++] = static_cast<std::int32_t>(pos);
    }
    return n;
}
