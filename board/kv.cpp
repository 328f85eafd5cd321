#include "board/kv.h"

#include "board/channel.h"
#include "board/counter.h"
#include "board/probe.h"
#include "board/registers.h"

using namespace korvo::board;

std::uint8_t KVid = 0;
int memory_bit = 0;

namespace {

// This module's own start-up steps, distinct from the server core's steps of the same names.
void InitBoard() {
    axinit();
}

void ClearVars() {
    mdone = 0;
    mhit = 0;
    prvalid = 0;
}

}  // namespace

int KVOpen() {
    return OpenImbed(kBoardBase);
}

int OpenKV() {
    if (KVOpen() != 0) return 0;
    InitBoard();
    ClearVars();
    return 1;
}

int IsKV() {
    KVid = get_id();
    const int present = KVid == kIdentNotHomed || KVid == kIdentHomed ? 1 : 0;
    if (present) {
        axinit();
        reset_id(IsKVHomed());  // the memory bit just read goes back to the board
    }
    CloseImbed();
    return present;
}

int IsKVHomed() {
    memory_bit = (KVid & kIdentMemoryBit) != 0 ? 1 : 0;
    return memory_bit;
}

int KVDown() {
    mouse();
    if (mhit == 0 && mdone == 0) return 0;
    (void)xzero();
    (void)yzero();
    (void)zzero();
    reset_id(1);
    KVid = kIdentHomed;
    return 1;
}
