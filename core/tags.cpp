// Command tags and point reporting.

#include "core/tags.h"

#include <cstdint>
#include <cstring>

#include "board/probe.h"
#include "core/korvo.h"
#include "core/loop.h"
#include "core/pipeline.h"
#include "core/scan.h"
#include "ipc/pointman.h"
#include "ipc/shmdata.h"

// Parses the application's command texts into a tag, a slot address and a modifier, then carries
// out the tag through big_N_case. It also reacts to operator hits and dones by send_prints and
// DoneOn, and posts point records. iplgettag must run before big_N_case, which reads only tagnum
// and Mcode. con_tag either hands the poll to the scan sampler or builds pcomm from the published
// position and LastIJK, posts it, and sends report 5 for tag 7. Its state lives in globals shared
// with the loop and the scan writer.
int tagnum = -1;
int Mcode = 0;
int slot_addr = 0;
int send_prints = 0;
int DoneOn = 0;
int ContactType = 0;
PointRecord pcomm{};

namespace {

constexpr int kHexDigitsMax = 8;
constexpr int kTagPoint = 7;  // the only tag a point is reported with (report 5)

// The value of a hexadecimal digit of either case, or -1. Not locale-dependent.
int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Sets prben and applies it to the board under the control block's lock.
void SetProbeEnabled(int on) {
    const bool locked = LockBoard();
    prben = static_cast<std::uint8_t>(on);
    probe_setup();
    ReleaseBoard(locked);
}

}  // namespace

// The digit read starts at pos + 1 and pos stays on the first non-digit. For "x1F07M54" from pos 0
// it reads 1, F, 0, 7 and stops on 'M' at pos 5, giving 0x1F07 = 7943.
int get_hex(const char *text, int &pos) {
    std::uint32_t v = 0;
    for (int n = 0; n < kHexDigitsMax; ++n) {
        ++pos;
        const int d = HexValue(static_cast<unsigned char>(text[pos]));
        if (d < 0) break;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    // Eight digits with the top bit set come out negative: "FFFFFFFF" gives -1, so iplgettag sets
    // tag -1 % 256 = -1 and slot 0, and the tag is not carried out.
    return static_cast<std::int32_t>(v);
}

void iplgettag(const char *text) {
    int pos = 0;
    const int v = get_hex(text, pos);
    slot_addr = v / 256;
    // Continuing the example, 7943 gives slot 31 and tag 7.
    tagnum = v % 256;
    // After eight digits pos rests on the eighth digit, not on a letter, so no modifier is read.
    // In the example text[5] is 'M' and "54" gives kModT.
    Mcode = text[pos] == 'M' ? get_hex(text, pos) : 0;
}

void big_N_case() {
    switch (tagnum) {
        case 0:
            if (Mcode == kModZ) DoneOn = 0;
            break;
        case 4:
            SendIt(kReportTag4);
            break;
        case 5:
            SendIt(kReportTag5);
            break;
        case 7:
            ContactType = kTagPoint;
            if (Mcode == kModT) SetProbeEnabled(1);
            break;
        case 8:
            SendIt(seated != 0 ? kReportSeated : kReportNotSeated);
            break;
        case 11:
            // The first byte of the published position field carries id for this report.
            // RunPipeline overwrites the field the next time it publishes.
            XferXYZ[0] = id;
            SendIt(kReportBoardId);
            break;
        case 12:
            DoneOn = 1;
            break;
        case 13:
            send_prints = 0;
            break;
        case 14:
            send_prints = 1;
            break;
        case 15:
            send_prints = 2;
            break;
        case 18:
            StartScan();
            break;
        case 19:
            StopScan();
            break;
        case 23:
            SetProbeEnabled(0);
            SetMinIJKUpdate(kWordIJKProbeOff);
            break;
        case 24:
            SetProbeEnabled(1);
            SetMinIJKUpdate(kWordIJKProbeOn);
            break;
        case 95:
            if (Mcode == kModU) {
                SetProbeEnabled(0);
                ContactType = 0;
            }
            break;
        case 106:
            SleepMillis(1000);
            break;
        default:
            break;
    }
}

void print_tag() {
    switch (send_prints) {
        case 1:
            SendIt(kReportHit);
            break;
        case 2:
            // Forcing tag 7 makes con_tag post the point and send report 5.
            tagnum = kTagPoint;
            con_tag();
            break;
        case 3:
            ScanHandshakeHit();
            break;
        default:
            break;
    }
}

void done_tag() {
    if (send_prints == 3) {
        ScanHandshakeDone();
    } else if (DoneOn != 0) {
        DoneOn = 0;
        SendIt(kReportDone);
    }
}

void BuildPoint(const double xyz[3], const double ijk[3], PointRecord *out) {
    std::memset(out, 0, sizeof *out);
    std::memcpy(out->xyz, xyz, sizeof out->xyz);
    std::memcpy(out->ijk, ijk, sizeof out->ijk);
    out->stamp = cv->point_stamp;
}

void con_tag() {
    if (scanning != 0) {
        ScanSample();
        return;
    }
    // No tag in hand means there is nothing to post.
    if (tagnum < 0) return;
    double xyz[3];
    // This is the corrected position that RunPipeline last published, not results, which scan
    // conversion also writes.
    std::memcpy(xyz, XferXYZ, sizeof xyz);
    BuildPoint(xyz, LastIJK, &pcomm);
    PutPoint(&pcomm);
    if (tagnum == kTagPoint) SendIt(kReportPoint);
}
