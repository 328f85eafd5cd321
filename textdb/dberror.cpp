/*
 * Turns negative error numbers into operator texts. Callers set ContourNo, LabelError, SubExit and
 * _Error, and GetError folds them into the texts of a few fixed numbers. Every other number is
 * looked up first in the override list that SetErrorDb fills, then in the table that InitErrorDb
 * loads into availerr once. Composed texts share the buffer ErrMsg, so a returned pointer is valid
 * only until the next composing call. FreeErrorDb clears the loaded flag, so the next InitErrorDb
 * opens the table again.
 */
#include "textdb/dberror.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/globals.h"
#include "textdb/dbservo.h"
#include "textdb/errhist.h"

int ContourNo = 0;
char LabelError = 0;
char SubExit[kExitTextSize] = "";
char _Error[kExitTextSize] = "";

namespace {

raminfo availerr;
int loaded = 0;
SaveEntry SaveList[kSaveListEntries];
char ErrMsg[kErrMsgSize];

// The number of system error texts: one more than the highest errno that has one.
int SystemErrorCount() {
    // Computed once, on the first call, by a static lambda. It scans errno 1..4095 and keeps the
    // highest one that has a text: glibc reports unknown numbers as a null description, and other
    // libraries as an "Unknown error" prefix. If 133 is the highest, the count is 134.
    static int count = [] {
        int last = 0;
        for (int e = 1; e < 4096; ++e) {
#if defined(__GLIBC__)
            if (strerrordesc_np(e) != nullptr) last = e;
#else
            if (std::strncmp(std::strerror(e), "Unknown error", 13) != 0) last = e;
#endif
        }
        return last + 1;
    }();
    return count;
}

}  // namespace

const char *GetError(std::int16_t n) {
    // For example, -1113 is looked up as -113.
    if (n <= -1000) n = static_cast<std::int16_t>(n + 1000);
    if (n == -128 || n == -139) return ServoError;
    if (n == -200) {
        int code;
        return LastError(&code);
    }
    if (n == -113) {
        if (ErrNo > 0 && ErrNo < SystemErrorCount()) {
            std::snprintf(ErrMsg, sizeof ErrMsg, "%s", std::strerror(ErrNo));
        } else {
            std::snprintf(ErrMsg, sizeof ErrMsg, " ??? ");
        }
        return ErrMsg;
    }
    if (n >= -329 && n <= -322) {
        // For example, n = -325 with ContourNo 3 gives the table's text followed by " (3)".
        std::snprintf(ErrMsg, sizeof ErrMsg, "%s (%d)", GetRamDb(&availerr, n), ContourNo);
        return ErrMsg;
    }
    if (n == -6 && LabelError != 0) {
        std::snprintf(ErrMsg, sizeof ErrMsg, "%s (%c)", GetRamDb(&availerr, 6), LabelError);
        return ErrMsg;
    }
    if (n == -349) return SubExit;
    if (n == -357) return _Error;
    // Overrides are checked only after the special numbers above, so -349, -357 and the others
    // cannot be overridden.
    for (const SaveEntry &e : SaveList) {
        if (e.code == n) return e.text;
    }
    return GetRamDb(&availerr, n);
}

void SetErrorDb(const char *s, std::int16_t n, std::int16_t kind) {
    // Entry 9 is the default and is not searched. A new code always lands there, and each new one
    // replaces the last, while codes already held in entries 0..8 are updated in place.
    SaveEntry *e = &SaveList[kSaveListEntries - 1];
    for (int i = 0; i < kSaveListEntries - 1; ++i) {
        if (SaveList[i].code == n) {
            e = &SaveList[i];
            break;
        }
    }
    // Composed apart first: s may be the entry's own text, as GetError hands it out.
    char text[kSaveTextSize];
    const char *line = GetRamDb(&availerr, n);
    if (kind == 'b') {
        std::snprintf(text, sizeof text, "%s %s", s, line);
    } else {
        std::snprintf(text, sizeof text, "%s %s", line, s);
    }
    e->code = n;
    std::memcpy(e->text, text, sizeof text);
}

int InitErrorDb() {
    for (SaveEntry &e : SaveList) {
        e.code = 0;
        e.text[0] = '\0';
    }
    if (!loaded) {
        int rc = OpenRamDb(&availerr, "_errmsg.data");
        if (rc != 0) {
            CloseRamDb(&availerr);  // a part taken before a failure would leak at the next try
            return rc;
        }
    }
    // Set only after a successful open, so a failed open is tried again on the next call.
    loaded = 1;
    return 0;
}

void FreeErrorDb() {
    CloseRamDb(&availerr);
    loaded = 0;
}

void DumpError() {
    DumpRamDb(&availerr);
}
