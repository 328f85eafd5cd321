// Machine and part coordinates through an alignment record.
#include "geometry/align.h"

#include <cstring>

#include "geometry/matrix.h"

namespace {

void copy3(double to[3], const double from[3]) {
    std::memcpy(to, from, 3 * sizeof(double));
}

// transpose(rot) M' rot about the origin, where M' is M or its transpose (transpose_m non-zero).
void conjugate(unsigned char translate, const AlignRecord *rec, const double M[9], int transpose_m,
               double v[3]) {
    double p[3];
    copy3(p, v);
    // Only state 1 transforms; any other state copies v back unchanged. The origin is removed
    // before the turns and restored after, so M acts about that point.
    if (rec->state == kAlignActive) {
        if (translate != 0) M_subvect(p, rec->origin, p);
        m_vectspin(rec->rot, 0, p, p);
        m_vectspin(M, transpose_m, p, p);
        m_vectspin(rec->rot, 1, p, p);
        if (translate != 0) M_addvect(p, rec->origin, p);
    }
    copy3(v, p);
}

}  // namespace

void a_mach2part(const double in[3], unsigned char translate, const AlignRecord *rec, double out[3]) {
    // With no alignment and the same array for in and out nothing would change, so the copy is
    // skipped; other inactive states still copy.
    if (rec->state == kAlignNone && out == in) return;
    double p[3];
    copy3(p, in);
    if (rec->state == kAlignActive) {
        // Example: identity rot, origin (10, 0, 0) and in (12, 3, 0) give (2, 3, 0).
        if (translate != 0) M_subvect(p, rec->origin, p);
        m_vectspin(rec->rot, 1, p, p);
    }
    copy3(out, p);
}

void a_part2mach(const double in[3], unsigned char translate, const AlignRecord *rec, double out[3]) {
    if (rec->state == kAlignNone && out == in) return;
    double p[3];
    copy3(p, in);
    if (rec->state == kAlignActive) {
        // Rotating before adding the origin reverses a_mach2part's order, so the two undo each
        // other when rot is orthonormal.
        m_vectspin(rec->rot, 0, p, p);
        if (translate != 0) M_addvect(p, rec->origin, p);
    }
    copy3(out, p);
}

void a_raw2trans(unsigned char translate, const AlignRecord *rec, const double M[9], double v[3]) {
    conjugate(translate, rec, M, 0, v);
}

void a_trans2raw(unsigned char translate, const AlignRecord *rec, const double M[9], double v[3]) {
    conjugate(translate, rec, M, 1, v);
}
