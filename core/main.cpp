// The board server korvo: one argument, the entry number at the system server.
#include "core/korvo.h"

int main(int argc, char **argv) {
    return KorvoMain(argc, argv);
}
