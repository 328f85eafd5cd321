/*
 * Checks the alignment record's mapping between machine and part coordinates, and its conjugation
 * of a matrix. Only state 1 transforms; states 0, 2 and -1 copy the input through. Part to machine
 * rotates by rot and then adds the origin. Machine to part subtracts the origin and turns back by
 * the transpose, and translate 0 drops the origin step. Quarter turns are checked exactly, general
 * rotations by round trip to 1e-11, and both point transforms also run with the output aliasing
 * the input.
 */
#include <gtest/gtest.h>

#include "geometry/align.h"
#include "geometry/matrix.h"
#include "geometry_test_util.h"

namespace {

using geometry_test::ExpectNear;
using geometry_test::kIdentity;
using geometry_test::Mat;
using geometry_test::Vec;

// Rows (0, -1, 0), (1, 0, 0), (0, 0, 1): part X along machine Y.
constexpr Mat kQuarterZ = {{0, -1, 0, 1, 0, 0, 0, 0, 1}};
// Quarter turn about X: rows (1, 0, 0), (0, 0, -1), (0, 1, 0).
constexpr Mat kQuarterX = {{1, 0, 0, 0, 0, -1, 0, 1, 0}};

// Builds a record with the given state, origin and row-major rot; it is value-initialised first,
// so any other field is zero.
AlignRecord Record(int state, const Mat &rot, Vec origin) {
    AlignRecord rec{};
    rec.state = state;
    for (int i = 0; i < 3; ++i)
        rec.origin[i] = origin.v[i];
    for (int i = 0; i < 9; ++i)
        rec.rot[i] = rot.m[i];
    return rec;
}

enum class Op { Mach2Part, Part2Mach };

// Routes a case to the point transform it names, so one table covers both directions.
void Apply(Op op, const double *in, unsigned char translate, const AlignRecord &rec, double *out) {
    if (op == Op::Mach2Part) {
        a_mach2part(in, translate, &rec, out);
    } else {
        a_part2mach(in, translate, &rec, out);
    }
}

struct PointCase {
    const char *what;
    Op op;
    AlignRecord rec;
    unsigned char translate;
    Vec in, want;
};

// Rotation then origin: kQuarterZ turns (1, 2, 3) into (-2, 1, 3), and adding (10, 20, 30) gives
// (8, 21, 33). The reverse case undoes both steps in the opposite order.
const PointCase kPointCases[] = {
    {"none: copy", Op::Mach2Part, Record(0, kQuarterZ, {{10, 20, 30}}), 1, {{1, 2, 3}}, {{1, 2, 3}}},
    {"none: copy", Op::Part2Mach, Record(0, kQuarterZ, {{10, 20, 30}}), 1, {{1, 2, 3}}, {{1, 2, 3}}},
    {"origin off", Op::Mach2Part, Record(1, kIdentity, {{10, 20, 30}}), 1, {{11, 22, 33}}, {{1, 2, 3}}},
    {"origin on", Op::Part2Mach, Record(1, kIdentity, {{10, 20, 30}}), 1, {{1, 2, 3}}, {{11, 22, 33}}},
    {"no translate", Op::Mach2Part, Record(1, kIdentity, {{10, 20, 30}}), 0, {{11, 22, 33}}, {{11, 22, 33}}},
    {"no translate", Op::Part2Mach, Record(1, kIdentity, {{10, 20, 30}}), 0, {{1, 2, 3}}, {{1, 2, 3}}},
    {"rotation", Op::Part2Mach, Record(1, kQuarterZ, {{0, 0, 0}}), 1, {{1, 0, 0}}, {{0, 1, 0}}},
    {"rotation", Op::Mach2Part, Record(1, kQuarterZ, {{0, 0, 0}}), 1, {{0, 1, 0}}, {{1, 0, 0}}},
    {"rotation then origin",
     Op::Part2Mach,
     Record(1, kQuarterZ, {{10, 20, 30}}),
     1,
     {{1, 2, 3}},
     {{8, 21, 33}}},
    {"origin then rotation",
     Op::Mach2Part,
     Record(1, kQuarterZ, {{10, 20, 30}}),
     1,
     {{8, 21, 33}},
     {{1, 2, 3}}},
    {"other state passes", Op::Mach2Part, Record(2, kQuarterZ, {{10, 20, 30}}), 1, {{1, 2, 3}}, {{1, 2, 3}}},
    {"other state passes", Op::Part2Mach, Record(-1, kQuarterZ, {{10, 20, 30}}), 1, {{1, 2, 3}}, {{1, 2, 3}}},
};

TEST(MachPart, TableWithSeparateAndSameOutput) {
    for (const auto &c : kPointCases) {
        // Preset to 7 so each output component must actually be written, even when the state only
        // copies.
        double out[3] = {7, 7, 7};
        Apply(c.op, c.in.v, c.translate, c.rec, out);
        ExpectNear(c.want.v, out, 3, 0.0, c.what);

        Vec p = c.in;
        // Same call with out aliasing in: the result must not be spoiled by components overwritten
        // partway.
        Apply(c.op, p.v, c.translate, c.rec, p.v);
        ExpectNear(c.want.v, p.v, 3, 0.0, c.what);
    }
}

TEST(MachPart, RoundTripWithAGeneralAlignment) {
    Mat a, b, rot;
    // A product of two turns about different axes is no quarter turn, so rounding enters; hence
    // the 1e-11 tolerance below.
    m_getrotmat(37.0, 2, a.m);
    m_getrotmat(-12.5, 0, b.m);
    m_matmult(a.m, b.m, rot.m);
    const AlignRecord rec = Record(1, rot, {{125.5, -40.25, 310.0}});
    // Both with and without the origin step the round trip must restore the point.
    for (unsigned char translate : {0, 1}) {
        double p[3] = {412.3, -17.8, 95.05};
        const double start[3] = {p[0], p[1], p[2]};
        a_mach2part(p, translate, &rec, p);
        a_part2mach(p, translate, &rec, p);
        ExpectNear(start, p, 3, 1e-11, "round trip");
    }
}

struct ConjugateCase {
    const char *what;
    bool transposed;  // a_trans2raw
    AlignRecord rec;
    unsigned char translate;
    Vec v, want;
};

// rot turns part X to machine Y, M turns Y to Z: machine X about the origin goes to Z (M) or -Z (its
// transpose).
const ConjugateCase kConjugateCases[] = {
    {"M", false, Record(1, kQuarterZ, {{1, 2, 3}}), 1, {{2, 2, 3}}, {{1, 2, 4}}},
    {"transpose of M", true, Record(1, kQuarterZ, {{1, 2, 3}}), 1, {{2, 2, 3}}, {{1, 2, 2}}},
    {"M, no translate", false, Record(1, kQuarterZ, {{1, 2, 3}}), 0, {{1, 0, 0}}, {{0, 0, 1}}},
    {"transpose, no translate", true, Record(1, kQuarterZ, {{1, 2, 3}}), 0, {{1, 0, 0}}, {{0, 0, -1}}},
    {"no alignment", false, Record(0, kQuarterZ, {{1, 2, 3}}), 1, {{2, 2, 3}}, {{2, 2, 3}}},
    {"other state", true, Record(2, kQuarterZ, {{1, 2, 3}}), 1, {{2, 2, 3}}, {{2, 2, 3}}},
};

// With translate 1, (2, 2, 3) less the origin (1, 2, 3) is machine X. It ends along Z for M,
// giving (1, 2, 4) once the origin is added back, and along -Z for the transpose, giving (1, 2,
// 2). States other than 1 leave v unchanged.
TEST(RawTrans, ConjugatedByTheAlignment) {
    for (const auto &c : kConjugateCases) {
        Vec v = c.v;
        if (c.transposed) {
            // Both functions transform v in place.
            a_trans2raw(c.translate, &c.rec, kQuarterX.m, v.v);
        } else {
            a_raw2trans(c.translate, &c.rec, kQuarterX.m, v.v);
        }
        ExpectNear(c.want.v, v.v, 3, 0.0, c.what);
    }
}

// m is a rotation, so its transpose undoes it, and the transposed conjugation must restore v after
// the plain one.
TEST(RawTrans, TransToRawUndoesRawToTrans) {
    Mat rot, m;
    m_getrotmat(23.0, 1, rot.m);
    m_getrotmat(-71.0, 0, m.m);
    const AlignRecord rec = Record(1, rot, {{-5.5, 12.0, 800.25}});
    for (unsigned char translate : {0, 1}) {
        double v[3] = {100.0, 250.5, -3.75};
        const double start[3] = {v[0], v[1], v[2]};
        a_raw2trans(translate, &rec, m.m, v);
        a_trans2raw(translate, &rec, m.m, v);
        ExpectNear(start, v, 3, 1e-11, "undone");
    }
}

}  // namespace
