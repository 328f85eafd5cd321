// Least-squares fits of the measured features: a sphere through probed points and a plane through probed
// points, with the form figures an inspector reads (residual spread, flatness).
//
// The probe reports the centre of its ball tip, not the point where the ball touched the part. Centres of
// a tip of radius r that touched a sphere of radius R lie on a sphere of radius R + r about the same
// centre, and centres that touched a plane lie on a parallel plane at distance r. The fits here take the
// points as they are; the caller removes the tip (SphereFromTipCentres, PlaneFromTipCentres).
#pragma once

#include <cmath>
#include <vector>

namespace korvo::cell {

struct Vec {
    double x = 0, y = 0, z = 0;

    friend Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    friend Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    friend Vec operator*(Vec a, double k) { return {a.x * k, a.y * k, a.z * k}; }
    friend double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
    friend Vec Cross(Vec a, Vec b) {
        return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }
    double Length() const { return std::sqrt(x * x + y * y + z * z); }
    // The unit vector; (0, 0, 0) for a vector without length.
    Vec Unit() const;
};

struct SphereFit {
    Vec centre;
    double radius = 0;
    double rms = 0;   // root mean square of the radial residuals
    double form = 0;  // largest minus smallest radial residual
};

struct PlaneFit {
    Vec point;   // the centroid of the points, which lies on the plane
    Vec normal;  // unit normal; its sense is the caller's to choose (Orient)
    double rms = 0;
    double flatness = 0;  // largest minus smallest distance from the plane
};

// Fit status.
inline constexpr int kFitOk = 0;
inline constexpr int kFitTooFewPoints = -1;  // a sphere needs 4 points, a plane 3
inline constexpr int kFitDegenerate = -2;    // the points do not fix the feature (coplanar, collinear)

// Sphere minimising the sum of squared radial residuals: an algebraic fit as the start, then Gauss-Newton
// on the geometric residuals. Returns kFitOk, kFitTooFewPoints or kFitDegenerate (*out then untouched).
int FitSphere(const std::vector<Vec> &points, SphereFit *out);

// Plane minimising the sum of squared distances (the normal is the direction of least spread of the
// points about their centroid). Returns kFitOk, kFitTooFewPoints or kFitDegenerate.
int FitPlane(const std::vector<Vec> &points, PlaneFit *out);

// Probe qualification: the effective tip radius, found on a sphere of calibrated diameter. Tip centres
// that touched it lie on a sphere of radius R + r, so r = fitted radius - R. The effective radius takes in
// what the nominal one does not: the probe's pre-travel along the approach, the ball's own size error.
struct TipQualification {
    SphereFit centre_path;  // the sphere fitted to the tip centres
    double tip_radius = 0;  // effective, mm
};

// No tip: the fitted centre path is not larger than the sphere (a wrong diameter, or not its points).
inline constexpr int kQualifyNoTip = -3;

// Qualifies the tip from the tip centres `tip_centres` of touches on a sphere of calibrated diameter
// `sphere_diameter` (mm). Returns kFitOk, kFitTooFewPoints, kFitDegenerate or kQualifyNoTip (*out then
// untouched).
int QualifyTip(const std::vector<Vec> &tip_centres, double sphere_diameter, TipQualification *out);

// The sphere the tip touched: the fitted centre path shrunk by the tip radius.
SphereFit SphereFromTipCentres(const SphereFit &centre_path, double tip_radius);

// The plane the tip touched: the centre plane moved by the tip radius along `approach` (the direction the
// tip travelled to the face). The normal is turned to point against the approach, out of the material.
PlaneFit PlaneFromTipCentres(const PlaneFit &centre_plane, double tip_radius, Vec approach);

// The point where a tip of radius r whose centre reported `centre` touched the part, when it came along
// the unit direction `approach`: the compensation a measuring machine applies to single points.
inline Vec ContactPoint(Vec centre, Vec approach, double tip_radius) {
    return centre + approach.Unit() * tip_radius;
}

}  // namespace korvo::cell
