// Moving points between machine and part coordinates with an alignment record.
//
// Each operation copies its point first and writes the result at the end, so output and input may be the
// same array. With a record `state` other than 1 the point is only copied (or left in place). When translate
// is zero, `origin` is ignored and only the rotation applies. The operations take no lock; guarding the
// record is the caller's business.
#pragma once

#include "geometry/align_record.h"

// out = transpose(rot) (in - origin): in expressed in part coordinates.
void a_mach2part(const double in[3], unsigned char translate, const AlignRecord *rec, double out[3]);

// out = rot in + origin: in expressed in machine coordinates.
void a_part2mach(const double in[3], unsigned char translate, const AlignRecord *rec, double out[3]);

// v = transpose(rot) M rot (v - origin) + origin: v relative to the origin is turned by rot, M is applied,
// and transpose(rot) turns it back. Note the order: with a_mach2part's convention (part = transpose(rot)
// machine) this is not "M in part axes", which would be rot M transpose(rot).
void a_raw2trans(unsigned char translate, const AlignRecord *rec, const double M[9], double v[3]);

// The same with transpose(M) in place of M; undoes a_raw2trans when M is orthonormal.
void a_trans2raw(unsigned char translate, const AlignRecord *rec, const double M[9], double v[3]);
