// The fixed System V keys of the measuring suite: ftok() of a key file with a project letter.
//
// The server's queue and the compensation queue are what every client must find. The letters of the shared
// objects are the system server stand-in's own choice (it hands their keys out in the key table); they are
// listed here so that tools that look for objects left by a crashed run use the same list.
#pragma once

namespace korvo::keys {

// ftok(ROOT/usr/bin/XSRVR, 'q'): the system server's request queue.
inline constexpr int kServerQueue = 'q';
// ftok(ROOT/usr/bin/VTC_FTOK1, 'q'): the compensation process's queue.
inline constexpr int kCompQueue = 'q';

// ftok(ROOT/usr/bin/XSRVR, letter) of the objects that the system server stand-in creates.
inline constexpr int kSysQueue = 's';
inline constexpr int kControlBlock = 'c';
inline constexpr int kRing = 'r';
inline constexpr int kPointBuffer = 'p';
inline constexpr int kXproc = 'x';

}  // namespace korvo::keys
