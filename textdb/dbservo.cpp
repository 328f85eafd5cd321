/*
 * Loads the servo error database into module state and composes operator texts from it.
 * InitServoErrorDb fills servotext from the language's line table and servodata from DBservo.data,
 * then sets loaded. GetServoError looks up a record, composes its text with Compose and publishes
 * it in ServoError and ServoErrorNum; SetServoError can also overwrite those two. Every failed
 * load goes through Release, so a later call starts from nothing.
 */
#include "textdb/dbservo.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/qlalloc.h"
#include "textdb/dbramlib.h"
#include "textdb/def_db.h"
#include "textdb/errhist.h"

char ServoError[kServoTextSize] = "";
int ServoErrorNum = 0;

namespace {

raminfo servotext;
ServoRec *servodata = nullptr;
// Number of whole records in servodata. It is 0 while nothing is loaded, so GetServoError then
// refuses every number.
int MAXSERVOERR = 0;
int loaded = 0;

void Release() {
    CloseRamDb(&servotext);
    if (servodata != nullptr) QLfreeptr("FreeServoData", "servodata", &servodata);
    servodata = nullptr;
    MAXSERVOERR = 0;
}

// DBservo.data is there but cannot be read as its size promised: record it as a database file that
// failed, and leave nothing loaded, so that a later try starts clean.
int RecordsFailed(const char *path) {
    BuildErrorStr(E_SERVODATA, path);
    Release();
    return E_SERVODATA;
}

// A record without a text number gives the table and bit form: tf_no 3 with b_no 7 reads "TF03
// B7". Otherwise axis 1..4 puts "X ".."W " before line text_no, and a negative axis appends its
// magnitude: axis -2 adds " 2" after the line text. Axis 0 or above 4 adds nothing.
void Compose(const ServoRec &r, char *out) {
    if (r.text_no <= 0) {
        std::snprintf(out, kServoTextSize, "TF%02d B%d", r.tf_no, r.b_no);
        return;
    }
    static const char *const kPrefix[] = {"", "X ", "Y ", "Z ", "W "};
    const char *prefix = (r.axis >= 1 && r.axis <= 4) ? kPrefix[r.axis] : "";
    char suffix[16] = "";
    if (r.axis < 0) std::snprintf(suffix, sizeof suffix, " %d", std::abs(static_cast<int>(r.axis)));
    std::snprintf(out, kServoTextSize, "%s%s%s", prefix, GetRamDb(&servotext, r.text_no), suffix);
}

}  // namespace

int InitServoErrorDb() {
    if (loaded) return 0;
    int rc = OpenRamDb(&servotext, "_servo.data");
    if (rc != 0) {
        Release();
        return rc;
    }
    const char *path = GetLangDb("DBservo.data");
    struct stat st;
    if (::stat(path, &st) != 0) return RecordsFailed(path);
    std::size_t size = static_cast<std::size_t>(st.st_size);

    // At least one byte, so that an empty file (no records) is not taken for exhausted memory.
    servodata = static_cast<ServoRec *>(QLmalloc("InitServoErrorDb", "servodata", size > 0 ? size : 1));
    if (servodata == nullptr) {
        Release();
        return E_NOMEM;
    }
    std::FILE *f = QLfopen("InitServoErrorDb", path, "r");
    if (f == nullptr) return RecordsFailed(path);
    // Only whole records are read. With 16-byte records a 40-byte file gives want 2, and its last
    // 8 bytes stay unread.
    std::size_t want = size / kServoRecSize;
    std::size_t got = std::fread(servodata, kServoRecSize, want, f);
    QLfclose("InitServoErrorDb", f);
    if (got != want) return RecordsFailed(path);
    MAXSERVOERR = static_cast<int>(want);
    loaded = 1;
    return 0;
}

void FreeServoErrorDb() {
    if (!loaded) return;
    Release();
    loaded = 0;
}

int GetServoError(int n, int column, int *proc, int *disp, char *buf) {
    if (n < 0 || n >= MAXSERVOERR) return -1;
    const ServoRec &r = servodata[n];
    *disp = column ? r.disp_m : r.disp_a;
    *proc = column ? r.proc_m : r.proc_a;
    // Composed apart first: buf may be ServoError itself.
    char text[kServoTextSize];
    Compose(r, text);
    std::memcpy(buf, text, sizeof text);
    std::memcpy(ServoError, text, sizeof text);
    ServoErrorNum = n;
    return 0;
}

int SetServoError(int n, const char *text) {
    ServoErrorNum = n;
    const char *t = (text == nullptr || text[0] == '\0') ? "??" : text;
    // Copying ServoError onto itself is skipped, since snprintf must not read the buffer it
    // writes.
    if (t != ServoError) std::snprintf(ServoError, sizeof ServoError, "%s", t);
    return 0;
}

void GetServoErrorText(std::int16_t k, char *buf) {
    std::snprintf(buf, kServoTextSize, "%s", GetRamDb(&servotext, k));
}

void DumpServoError() {
    std::printf("\nDUMPING SERVO DATA\n");
    std::printf("NUM:   DISP(m/a)   PROC(m/a)   TEXT\n");
    char buf[kServoTextSize];
    for (int n = 0; n < MAXSERVOERR; ++n) {
        int disp_m, proc_m, disp_a, proc_a;
        // Each call also makes record n the current servo error, so after the dump ServoError
        // holds the last record's text.
        GetServoError(n, 1, &proc_m, &disp_m, buf);
        GetServoError(n, 0, &proc_a, &disp_a, buf);
        std::printf("%3d:   %2d %2d     %2d %2d     %s\n", n, disp_m, disp_a, proc_m, proc_a, buf);
    }
    std::printf("\n\n");
}
