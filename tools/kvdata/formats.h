// Readable text forms of the installation's binary files, both directions.
//
// Each kind has a Build (text to binary) and a Dump (binary to text). Dump writes the canonical text, so
// that dumping what Build made from a canonical text gives that text again. Malformed input is refused
// with a message that names the line (text) or the record (binary) at fault.
//
//   lines     line-indexed database text ("_errmsg.data", "_servo.data"):
//               count N            the number of indexed lines, 1..32767
//               k: text            line k (0 <= k < N); lines not listed are empty
//   servo     DBservo.data, as CSV with the header
//               num,disp_m,disp_a,proc_m,proc_a,tf_no,b_no,axis,text_no
//             and one row per record, num counting from 0
//   syspar    syspar.bin, 32-bit words:
//               words=N            the file's length in words
//               n=value            word n (n < N); words not listed are 0
//   sysgen    sysgen.bin, 64-byte records:
//               records=N          the file's length in records
//               i=int:V | i=real:V | i=text:T | i=hex:HH..   record i (i < N); records not listed are zero
//             Dump writes each record in the view its index has in this system (the language and every
//             index with a built-in default); for other indexes: text when it reads as three or more ASCII
//             printable characters, int when only bytes 0-3 are used, real when only bytes 0-7 are, else hex.
//   scanrate  SCANRATEFILE: one line of three reals
//   points    the scan file and point records, as CSV with the header x,y,z,i,j,k,stamp
//   ply       the same records as an ASCII PLY point cloud (x y z, the approach direction as normals);
//             dump only
#pragma once

#include <string>
#include <string_view>

namespace kvdata {

enum class Kind { kLines, kServo, kSyspar, kSysgen, kScanrate, kPoints, kPly };

// The kind called `name` ("lines", "servo", ...); false when there is none.
bool KindFromName(std::string_view name, Kind *kind);

// Whether Build exists for the kind (every kind but ply).
bool CanBuild(Kind kind);

// Text to binary. False with a message ("line 3: ...") in *error; *out is then unspecified.
bool Build(Kind kind, std::string_view text, std::string *out, std::string *error);

// Binary to text. False with a message ("record 2: ...") in *error; *out is then unspecified.
bool Dump(Kind kind, std::string_view bin, std::string *out, std::string *error);

}  // namespace kvdata
