// The math calls of the geometry library pass through this table, so that a test can make one report a
// system error (set errno) without touching the library's code paths.
#pragma once

namespace korvo::geometry {

struct MathCalls {
    double (*sqrt)(double);
    double (*sin)(double);
    double (*cos)(double);
};

// The table in use; starts with the C library's functions. Tests restore it when they are done.
MathCalls &math_calls();

// The C library's functions, for restoring the table.
MathCalls default_math_calls();

}  // namespace korvo::geometry
