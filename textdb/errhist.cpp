/*
 * Keeps a four-entry ring of recorded errors in ErrHist, with ErrHistCt pointing at the slot the
 * next BuildErrorStr overwrites. ReturnErrorPos steps one slot back from it, so LastError and
 * PopAllErrors read from the newest entry backwards. An entry with code 0 marks the end of what is
 * held.
 */
#include "textdb/errhist.h"

#include <cstdio>
#include <cstring>

#include "support/globals.h"
#include "textdb/dberror.h"

namespace {

constexpr int kTraceHistory = 0x100;  // debuglevel bit

ErrHistEntry ErrHist[kErrHistEntries];
int ErrHistCt = 0;  // the entry the next recording uses

void Clear(ErrHistEntry &e) {
    e.code = 0;
    e.text[0] = '\0';
}

}  // namespace

void BuildErrorStr(int n, const char *detail) {
    if (debuglevel & kTraceHistory) {
        std::printf("ErrHistCt = %d; err = %s; str = %s\n", ErrHistCt, GetError(static_cast<std::int16_t>(n)),
                    detail != nullptr ? detail : "");
        std::fflush(stdout);
    }
    if (n != 0 && n != -200) {
        // Composed apart first: GetError may hand back a buffer that the detail also points into.
        char text[kErrHistTextSize];
        const char *err = GetError(static_cast<std::int16_t>(n));
        if (detail == nullptr) {
            std::snprintf(text, sizeof text, "%s", err);
        } else {
            std::snprintf(text, sizeof text, "%s: %s", err, detail);
        }
        ErrHistEntry &e = ErrHist[ErrHistCt];
        e.code = n;
        std::memcpy(e.text, text, sizeof text);
        ErrHistCt = (ErrHistCt + 1) % kErrHistEntries;
    }
    if (debuglevel & kTraceHistory) {
        std::printf("  ErrHistCt now at %d\n", ErrHistCt);
        std::fflush(stdout);
    }
}

int ReturnErrorPos() {
    // ErrHistCt 0 wraps, so the latest entry is then slot 3.
    return ErrHistCt == 0 ? kErrHistEntries - 1 : ErrHistCt - 1;
}

const char *LastError(int *n) {
    const ErrHistEntry &e = ErrHist[ReturnErrorPos()];
    *n = e.code;
    return e.text;
}

void PopAllErrors(char *buf) {
    std::size_t len = 0;
    buf[0] = '\0';
    // Each pass clears the entry it copied and moves ErrHistCt onto it, so the walk goes backwards
    // and stops at the first empty entry. With slots 0 and 1 filled and ErrHistCt 2, it copies 1,
    // then 0, meets empty slot 3 and leaves ErrHistCt at 0.
    for (int i = ReturnErrorPos(); ErrHist[i].code != 0; i = ReturnErrorPos()) {
        std::size_t n = std::strlen(ErrHist[i].text);
        std::memcpy(buf + len, ErrHist[i].text, n);
        len += n;
        buf[len++] = '\n';
        buf[len] = '\0';
        Clear(ErrHist[i]);
        ErrHistCt = i;
    }
}

void ResetError() {
    ErrHistCt = 0;
    for (ErrHistEntry &e : ErrHist)
        Clear(e);
}
