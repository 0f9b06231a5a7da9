// SPDX-License-Identifier: BSD-3-Clause
#include "crystal_series.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "random.h"
#include "sample_series.h"

namespace {

// Simulates the frames of a rotating crystal and describes the same crystal as JSON. A cell and
// three turns give a matrix that maps indices to reciprocal lattice vectors; forEachReflection
// walks these for both the image and the JSON. For a frame, addBraggSpots finds the angles at
// which a vector meets the Ewald sphere and adds spots to an image of expected counts, which
// crystalFrame then turns into Poisson counts and bins to the read-out. Random numbers come from
// streams seeded by settings plus a frame number or reflection, so a frame does not depend on
// which others were computed. The tables of symmetry operators are the only state kept between
// calls.
constexpr double kPi = 3.141592653589793;
constexpr double kDegree = kPi / 180.0;

struct Vec {
  double x = 0, y = 0, z = 0;
};
Vec operator+(const Vec& a, const Vec& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec operator-(const Vec& a, const Vec& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec operator*(double s, const Vec& a) {
  return {s * a.x, s * a.y, s * a.z};
}
double dot(const Vec& a, const Vec& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec cross(const Vec& a, const Vec& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double norm(const Vec& a) {
  return std::sqrt(dot(a, a));
}

// Row-major 3 x 3.
struct Mat {
  // Starts at zero, which the matrix product relies on because it accumulates into a fresh Mat.
  std::array<double, 9> m{};
  double operator()(int r, int c) const { return m[static_cast<std::size_t>(r * 3 + c)]; }
  double& operator()(int r, int c) { return m[static_cast<std::size_t>(r * 3 + c)]; }
};
Mat operator*(const Mat& a, const Mat& b) {
  Mat p;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) p(r, c) += a(r, k) * b(k, c);
  return p;
}
Vec operator*(const Mat& a, const Vec& v) {
  return {a(0, 0) * v.x + a(0, 1) * v.y + a(0, 2) * v.z,
          a(1, 0) * v.x + a(1, 1) * v.y + a(1, 2) * v.z,
          a(2, 0) * v.x + a(2, 1) * v.y + a(2, 2) * v.z};
}

// The right-handed rotation matrix from the axis-angle (Rodrigues) formula. The axis is scaled to
// unit length first, so it may have any length but zero. Turning (1, 0, 0) by 90 degrees about z
// gives (0, 1, 0).
Mat rotation(const Vec& axis, double angle) {
  const Vec e = (1.0 / norm(axis)) * axis;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  const double t = 1.0 - c;
  Mat r;
  r.m = {t * e.x * e.x + c,       t * e.x * e.y - s * e.z, t * e.x * e.z + s * e.y,
         t * e.x * e.y + s * e.z, t * e.y * e.y + c,       t * e.y * e.z - s * e.x,
         t * e.x * e.z - s * e.y, t * e.y * e.z + s * e.x, t * e.z * e.z + c};
  return r;
}

// The orientation: turned about x, then y, then z.
Mat orientation(const CrystalSettings& s) {
  // The rightmost factor acts on a vector first, so the turn about x stands last. Swapping factors
  // gives a different orientation, as rotations do not commute.
  return rotation({0, 0, 1}, s.orientationDeg[2] * kDegree) *
         rotation({0, 1, 0}, s.orientationDeg[1] * kDegree) *
         rotation({1, 0, 0}, s.orientationDeg[0] * kDegree);
}

// cctbx's B: the reciprocal basis vectors a*, b*, c* as columns, for real axes with
// a along x and b in the x-y plane. It is the transpose of the fractionalisation
// matrix, the inverse of the orthogonalisation matrix.
Mat reciprocalBasis(const std::array<double, 6>& cell) {
  const double a = cell[0], b = cell[1], c = cell[2];
  const double ca = std::cos(cell[3] * kDegree), cb = std::cos(cell[4] * kDegree);
  const double cg = std::cos(cell[5] * kDegree), sg = std::sin(cell[5] * kDegree);
  // The cell angles must be able to enclose a volume: the term under the root has to be positive,
  // since the volume is divided by below. The default cell gives 9.8 * 14.6 * 19.2 * 0.9728, about
  // 2672 cubic angstroms.
  const double volume = a * b * c * std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
  // Orthogonalisation: columns are the real axes.
  const Vec ra{a, 0, 0};
  const Vec rb{b * cg, b * sg, 0};
  // The y part is what makes the dot product with rb come out as b * c * cos(alpha); the z part
  // makes the height over the a-b plane match the volume.
  const Vec rc{c * cb, c * (ca - cb * cg) / sg, volume / (a * b * sg)};
  // Cross products over the volume give a . a* = 1 and a . b* = 0. There is no factor of 2 pi, so
  // the length of a reciprocal vector is directly 1/d, as inverseSpacing and the dMin test expect.
  const Vec sa = (1.0 / volume) * cross(rb, rc);
  const Vec sb = (1.0 / volume) * cross(rc, ra);
  const Vec sc = (1.0 / volume) * cross(ra, rb);
  Mat B;
  B.m = {sa.x, sb.x, sc.x, sa.y, sb.y, sc.y, sa.z, sb.z, sc.z};
  return B;
}

// The part of a unit Gaussian between `low` and `high`, from the difference of two error
// functions. It serves both for a pixel's share of a spot and for a frame's share of a crossing.
// With sigma 1, an interval of width 1 around the centre gets 0.38. `low` must not exceed `high`,
// or the share turns negative.
double gaussianShare(double low, double high, double centre, double sigma) {
  const double k = 1.0 / (std::sqrt(2.0) * sigma);
  return 0.5 * (std::erf((high - centre) * k) - std::erf((low - centre) * k));
}

// Adds `total` counts as a Gaussian of width `sigma` px centred at (fx, fy), each
// pixel receiving the integral over its own area.
void addSpot(std::vector<double>& mean, int32_t w, int32_t h, double fx, double fy, double sigma,
             double total) {
  // Four sigma and one more pixel: 5 for sigma 1, 6 for sigma 1.2. Tails beyond that are dropped.
  // addBraggSpots lets centres lie up to 5 px outside the image to match the reach of its sigma of
  // 1, so the two belong together.
  const int reach = static_cast<int>(std::ceil(4.0 * sigma)) + 1;
  const int x0 = std::max(0, static_cast<int>(fx) - reach);
  // Clipping to the image can leave x1 below x0 for a centre outside it; the loops then add
  // nothing.
  const int x1 = std::min(w - 1, static_cast<int>(fx) + reach);
  const int y0 = std::max(0, static_cast<int>(fy) - reach);
  const int y1 = std::min(h - 1, static_cast<int>(fy) + reach);
  for (int y = y0; y <= y1; ++y) {
    const double sy = gaussianShare(y, y + 1.0, fy, sigma);
    for (int x = x0; x <= x1; ++x)
      mean[static_cast<std::size_t>(y) * w + x] +=
          total * sy * gaussianShare(x, x + 1.0, fx, sigma);
  }
}

// The shadow is a disc of radius 10 px around the beam centre plus an arm 6 px wide running from
// it towards +x, to the edge of the image. Coordinates are in expanded pixels.
bool inBeamStopShadow(const CrystalSettings& s, double x, double y) {
  const double dx = x - s.beamX;
  const double dy = y - s.beamY;
  return dx * dx + dy * dy < 10.0 * 10.0 || (dx > 0 && std::abs(dy) < 3.0);
}

// Laue groups act on indices as integer matrices (row-major); each group is the
// closure of a few generators, inversion among them, so Friedel mates are equivalent.
using IndexOp = std::array<int, 9>;

std::array<int, 3> apply(const IndexOp& m, const std::array<int, 3>& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// The product applies `b` first and then `a`, so apply(compose(a, b), v) equals apply(a, apply(b,
// v)).
IndexOp compose(const IndexOp& a, const IndexOp& b) {
  IndexOp p{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k)
        p[static_cast<std::size_t>(r * 3 + c)] +=
            a[static_cast<std::size_t>(r * 3 + k)] * b[static_cast<std::size_t>(k * 3 + c)];
  return p;
}

struct LaueGenerators {
  const char* name;
  std::vector<IndexOp> generators;
};

// The one table of group names, used for checking names and for building operators. laueOperators
// pairs its results with these entries by position and falls back to the first entry, so "-1" has
// to stay in front.
const std::vector<LaueGenerators>& laueGenerators() {
  constexpr IndexOp inversion{-1, 0, 0, 0, -1, 0, 0, 0, -1};
  static const std::vector<LaueGenerators> groups{
      {"-1", {inversion}},
      {"2/m", {inversion, {-1, 0, 0, 0, 1, 0, 0, 0, -1}}},
      {"mmm", {inversion, {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {1, 0, 0, 0, -1, 0, 0, 0, -1}}},
      // The four-fold turn alone: (h, k, l) and (k, h, l) differ, so that a lattice of
      // a = b can be indexed in two ways that the intensities tell apart.
      {"4/m", {inversion, {0, -1, 0, 1, 0, 0, 0, 0, 1}}},
      {"4/mmm", {inversion, {0, -1, 0, 1, 0, 0, 0, 0, 1}, {1, 0, 0, 0, -1, 0, 0, 0, -1}}},
      // Hexagonal indices: the six-fold turn (h, k) -> (-k, h + k), the two-fold (k, h, -l).
      {"6/mmm", {inversion, {0, -1, 0, 1, 1, 0, 0, 0, 1}, {0, 1, 0, 1, 0, 0, 0, 0, -1}}},
      {"m-3m", {inversion, {0, 1, 0, 0, 0, 1, 1, 0, 0}, {0, -1, 0, 1, 0, 0, 0, 0, 1}}},
  };
  return groups;
}

std::vector<IndexOp> closure(const std::vector<IndexOp>& generators) {
  std::vector<IndexOp> group{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  // The group grows while it is walked, hence the index and the size read anew on each pass:
  // push_back may move the elements. Each member is multiplied by each generator until no product
  // is new, which ends because the groups are finite. For "-1" the identity yields the inversion,
  // whose square is the identity again, so two operators result; "4/m" ends with eight.
  for (std::size_t i = 0; i < group.size(); ++i) {
    for (const IndexOp& g : generators) {
      const IndexOp product = compose(group[i], g);
      if (std::find(group.begin(), group.end(), product) == group.end()) group.push_back(product);
    }
  }
  return group;
}

const std::vector<IndexOp>& laueOperators(const std::string& laue) {
  // Built once, on the first call, and then shared; callers get a reference into this table.
  static const std::vector<std::vector<IndexOp>> all = [] {
    std::vector<std::vector<IndexOp>> groups(laueGenerators().size());
    std::transform(laueGenerators().begin(), laueGenerators().end(), groups.begin(),
                   [](const LaueGenerators& g) { return closure(g.generators); });
    return groups;
  }();
  const auto& names = laueGenerators();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (laue == names[i].name) return all[i];
  // A name not in the table is treated as "-1", so only Friedel mates are equivalent.
  return all.front();
}

// One number for each (h, k, l) of |h|, |k|, |l| below 512.
uint64_t indexKey(const std::array<int, 3>& hkl) {
  // The offset of 512 moves each index into 1 to 1023, which fits in 10 bits, so the three fields
  // do not overlap. (1, -2, 3) is packed as 513, 510 and 515. An index outside the range would
  // spill into a neighbouring field and share its key with another reflection.
  return (static_cast<uint64_t>(hkl[0] + 512) << 20) ^ (static_cast<uint64_t>(hkl[1] + 512) << 10) ^
         static_cast<uint64_t>(hkl[2] + 512);
}

// 1/d of reflection (h, k, l): the length of its reciprocal lattice vector.
double inverseSpacing(const CrystalSettings& s, const std::array<int, 3>& hkl) {
  return norm(reciprocalBasis(s.cell) * Vec{double(hkl[0]), double(hkl[1]), double(hkl[2])});
}

// Calls visit(hkl, r0) for every reflection out to dMin, r0 its reciprocal lattice
// vector at angle 0.
template <typename Visit>
void forEachReflection(const CrystalSettings& s, Visit visit) {
  const Mat A = orientation(s) * reciprocalBasis(s.cell);
  // h is the dot product of a with the reciprocal vector, so |h| cannot exceed a / dMin, whatever
  // the cell angles are. With a = 9.8 and dMin = 0.6 that is 16.3, giving a limit of 17 here.
  const int hMax = static_cast<int>(s.cell[0] / s.dMin) + 1;
  const int kMax = static_cast<int>(s.cell[1] / s.dMin) + 1;
  const int lMax = static_cast<int>(s.cell[2] / s.dMin) + 1;
  for (int hh = -hMax; hh <= hMax; ++hh) {
    for (int kk = -kMax; kk <= kMax; ++kk) {
      for (int ll = -lMax; ll <= lMax; ++ll) {
        if (hh == 0 && kk == 0 && ll == 0) continue;
        const Vec r0 = A * Vec{double(hh), double(kk), double(ll)};
        // The index box reaches beyond the resolution sphere at its corners; this cuts it down to
        // the sphere.
        if (norm(r0) > 1.0 / s.dMin) continue;
        visit(std::array<int, 3>{hh, kk, ll}, r0);
      }
    }
  }
}

// The factor by which this crystal records reflection (h, k, l) off its true
// intensity: 1 without a recorded error.
double recordedFactor(const CrystalSettings& s, const std::array<int, 3>& hkl) {
  if (s.recordedError == 0.0) return 1.0;
  // The key is that of the reflection itself, not of its orbit's representative, so symmetry mates
  // get different errors although their true intensities agree. No frame number enters, so a
  // reflection keeps its factor throughout the series.
  Random random(streamSeed(s.seed, indexKey(hkl), 5));
  return std::max(0.0, 1.0 + s.recordedError * random.normal());
}

// Adds the Bragg spots of frame `number` to `mean`.
void addBraggSpots(const CrystalSettings& s, uint32_t number, int32_t w, int32_t h,
                   std::vector<double>& mean) {
  const Vec axis =
      (1.0 / norm({s.axis[0], s.axis[1], s.axis[2]})) * Vec{s.axis[0], s.axis[1], s.axis[2]};
  // The incident beam vector, as long as the Ewald sphere's radius: 1 / 0.02508 is about 39.9 per
  // angstrom.
  const Vec s0{0, 0, -1.0 / s.wavelength};
  const double sigmaM = s.mosaicityDeg * kDegree;
  // A stage turning backwards (negative oscillation) sweeps the same interval downwards.
  const double begin = (s.startDeg + (number - 1.0) * s.oscillationDeg) * kDegree;
  const double end = begin + s.oscillationDeg * kDegree;
  // With a start of 0 and an oscillation of -0.25, frame 1 begins at 0 and ends at -0.25 degrees.
  // The bounds are sorted because gaussianShare and the range test below need low <= high.
  const double low = std::min(begin, end);
  const double high = std::max(begin, end);
  const double pixel = kPixelMm;
  forEachReflection(s, [&](const std::array<int, 3>& hkl, const Vec& r0) {
    const double length = norm(r0);
    // r(phi) = along + cos(phi) across + sin(phi) turned; on the sphere when
    // 2 s0.r + |r|^2 = 0.
    const Vec along = dot(r0, axis) * axis;
    const Vec across = r0 - along;
    const Vec turned = cross(axis, across);
    // The sphere condition becomes p cos(phi) + q sin(phi) = c, which is radius * cos(phi - base)
    // = c. The two solutions are base plus and minus acos(c / radius).
    const double p = dot(s0, across);
    const double q = dot(s0, turned);
    const double c = -0.5 * length * length - dot(s0, along);
    const double radius = std::sqrt(p * p + q * q);
    // Either turning does not change the point's distance from the sphere, or its circle never
    // reaches the sphere. Returning here also keeps the argument of acos within -1 to 1.
    if (radius == 0.0 || std::abs(c) > radius) return;
    const double base = std::atan2(q, p);
    const double spread = std::acos(c / radius);
    for (const double root : {base + spread, base - spread}) {
      // The crossing nearest to this frame.
      const double middle = 0.5 * (low + high);
      // Whole turns are added so that the angle can be compared with the frame's range. A root of
      // -359 degrees and a frame centred on 0.1 gives round(0.9975) = 1 turn, hence 1 degree.
      // Without this, spots would vanish in series that go beyond one turn.
      const double phi = root + 2.0 * kPi * std::round((middle - root) / (2.0 * kPi));
      const Vec r = std::cos(phi) * across + std::sin(phi) * turned + along;
      const Vec s1 = s0 + r;
      // The lattice point's speed through the sphere, |s1/|s1| . (e x r)|, is
      // |s0| L: the Lorentz factor 1 / L stretches the crossing in angle.
      const double rate = std::abs(dot((1.0 / norm(s1)) * s1, cross(axis, r)));
      const double sigmaPhi = length * sigmaM / std::max(rate, 1e-12);
      if (sigmaPhi > 20.0 * kDegree) continue;  // along the axis: never crosses cleanly
      // Beyond five sigma the frame gets practically nothing, so the projection is skipped.
      if (phi + 5.0 * sigmaPhi < low || phi - 5.0 * sigmaPhi > high) continue;
      // The beam travels along -z, so a ray whose z is not negative never meets the detector
      // plane.
      if (s1.z >= 0.0) continue;
      // Scales the ray to end on the plane at z = -distanceMm. With the default settings a
      // reflection of 1/d = 1 lands about 530 / 39.9 / 0.055 = 242 px from the beam centre. The y
      // term is subtracted because rows count downwards, against +y.
      const double t = -s.distanceMm / s1.z;
      const double fx = (t * s1.x) / pixel + s.beamX;
      const double fy = s.beamY - (t * s1.y) / pixel;
      if (fx < -5 || fy < -5 || fx > w + 5 || fy > h + 5) continue;
      if (s.beamStop && inBeamStopShadow(s, fx, fy)) continue;
      // The fraction of the crossing that falls into this frame; neighbouring frames get the rest.
      // A crossing in the middle of a 0.25 degree frame with a sigmaPhi of 0.1 degrees leaves 0.79
      // of its counts here.
      const double share = gaussianShare(low, high, phi, sigmaPhi);
      if (share < 1e-4) continue;
      const double lorentz = rate / norm(s0);
      const double cos2Theta = dot(s1, s0) / (norm(s1) * norm(s0));
      const double polarisation = 0.5 * (1.0 + cos2Theta * cos2Theta);
      const double recorded =
          trueIntensity(s, hkl) * recordedFactor(s, hkl) * polarisation / std::max(lorentz, 1e-12);
      addSpot(mean, w, h, fx, fy, 1.0, recorded * share);
    }
  });
}

// Ends with a comma, so another member has to follow it in the JSON object.
void put(std::ostringstream& out, const char* key, const Mat& m) {
  out << "  \"" << key << "\": [";
  for (std::size_t i = 0; i < 9; ++i) out << (i ? ", " : "") << m.m[i];
  out << "],\n";
}

}  // namespace

bool isKnownLaueGroup(const std::string& name) {
  const auto& groups = laueGenerators();
  return std::any_of(groups.begin(), groups.end(),
                     [&](const LaueGenerators& g) { return name == g.name; });
}

std::string laueGroupOfCell(const std::array<double, 6>& cell) {
  auto same = [](double x, double y) { return std::abs(x - y) <= 1e-6; };
  // The tests below run from the highest symmetry to the lowest, because a cubic cell also passes
  // the tetragonal and orthorhombic ones. "4/m" is never returned: its lattice is the same as that
  // of "4/mmm", so it has to be asked for by name.
  const bool right = same(cell[3], 90) && same(cell[4], 90) && same(cell[5], 90);
  if (right && same(cell[0], cell[1]) && same(cell[1], cell[2])) return "m-3m";
  if (right && same(cell[0], cell[1])) return "4/mmm";
  if (same(cell[0], cell[1]) && same(cell[3], 90) && same(cell[4], 90) && same(cell[5], 120))
    return "6/mmm";
  if (right) return "mmm";
  if (same(cell[3], 90) && same(cell[5], 90)) return "2/m";
  return "-1";
}

std::string laueGroupOf(const CrystalSettings& s) {
  return s.laueGroup.empty() ? laueGroupOfCell(s.cell) : s.laueGroup;
}

std::array<int, 3> laueRepresentative(const std::string& laue, std::array<int, 3> hkl) {
  std::array<int, 3> best = hkl;
  // For "2/m", (-1, 2, 3) has the mates (1, -2, -3), (1, 2, -3) and (-1, -2, 3); the greatest is
  // (1, 2, -3). Starting from any of the four gives the same answer.
  for (const IndexOp& op : laueOperators(laue)) best = std::max(best, apply(op, hkl));
  return best;
}

double trueIntensity(const CrystalSettings& s, std::array<int, 3> hkl) {
  const std::array<int, 3> r = laueRepresentative(laueGroupOf(s), hkl);
  // Seeding with the representative's key is what gives a whole orbit one value without storing a
  // table.
  Random random(streamSeed(s.structureSeed.value_or(s.seed), indexKey(r), 4));
  // The negative logarithm of a uniform number is exponentially distributed with mean 1. The floor
  // keeps a draw of 0 from giving infinity and limits the value to about 27.6.
  const double wilson = -std::log(std::max(random.uniform(), 1e-12));
  // Taken from the representative, so the orbit stays equal even if the chosen group does not fit
  // the cell's metric. At 1/d = 1, a draw of 0.5 and scale 1 give 75 * 0.693 * 0.368, about 19.
  const double inverseD = inverseSpacing(s, r);
  return s.intensityScale * 75.0 * wilson * inverseD * std::exp(-inverseD * inverseD);
}

CrystalFrame crystalFrame(const CrystalSettings& s, uint32_t number) {
  CrystalFrame frame;
  // The expanded grid: every long read-out line is three 55 um lines.
  auto expanded = [](int32_t count) {
    int32_t size = 0;
    for (int32_t i = 0; i < count; ++i) size += isLongReadoutLine(i) ? 3 : 1;
    return size;
  };
  const int32_t w = expanded(s.width);
  const int32_t h = expanded(s.height);
  frame.expandedWidth = w;
  frame.expandedHeight = h;

  std::vector<double> mean(static_cast<std::size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const double dx = x + 0.5 - s.beamX;
      const double dy = y + 0.5 - s.beamY;
      // A flat background plus a broad halo around the beam: about 4.6 expected counts at the
      // centre and 3.0 at 90 px from it.
      mean[static_cast<std::size_t>(y) * w + x] =
          0.6 + 4.0 * std::exp(-(dx * dx + dy * dy) / (2.0 * 90.0 * 90.0));
    }
  }
  addBraggSpots(s, number, w, h, mean);
  // Comes after the spots, so that the tails of spots centred just outside the shadow are
  // overwritten inside it too.
  if (s.beamStop) {
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        if (inBeamStopShadow(s, x + 0.5, y + 0.5)) mean[static_cast<std::size_t>(y) * w + x] = 0.02;
  } else {
    addSpot(mean, w, h, s.beamX, s.beamY, 1.2, 60000.0);
  }

  Random noise(streamSeed(s.seed, number, 3));
  frame.expandedCounts.resize(mean.size());
  // All pixels draw from one stream in row order, so a change to the loop's order or to the number
  // of draws changes the noise of the whole frame.
  for (std::size_t i = 0; i < mean.size(); ++i) frame.expandedCounts[i] = noise.poisson(mean[i]);

  // Binning: a read-out pixel counts everything on its one, three or nine 55 um pixels.
  std::vector<int32_t> columnStart(s.width);
  // Maps a read-out column to its first expanded column. `e` advances by the width of the column
  // just passed, so it must be updated before x.
  for (int32_t x = 0, e = 0; x < s.width; e += isLongReadoutLine(x) ? 3 : 1, ++x)
    columnStart[static_cast<std::size_t>(x)] = e;
  frame.readout.assign(static_cast<std::size_t>(s.width) * s.height, 0);
  for (int32_t y = 0, ey = 0; y < s.height; ey += isLongReadoutLine(y) ? 3 : 1, ++y) {
    const int32_t rows = isLongReadoutLine(y) ? 3 : 1;
    for (int32_t x = 0; x < s.width; ++x) {
      const int32_t columns = isLongReadoutLine(x) ? 3 : 1;
      const int32_t ex = columnStart[static_cast<std::size_t>(x)];
      uint32_t sum = 0;
      for (int32_t j = 0; j < rows; ++j)
        for (int32_t i = 0; i < columns; ++i)
          sum += frame.expandedCounts[static_cast<std::size_t>(ey + j) * w + ex + i];
      // The cap is applied to the 32-bit sum, before narrowing to 16 bits could wrap it round.
      frame.readout[static_cast<std::size_t>(y) * s.width + x] =
          static_cast<uint16_t>(std::min<uint32_t>(sum, kCounterMaximum));
    }
  }
  return frame;
}

std::string crystalTruthJson(const CrystalSettings& s, uint32_t first, uint32_t last) {
  const Mat U = orientation(s);
  const Mat B = reciprocalBasis(s.cell);
  const double axisLength = norm({s.axis[0], s.axis[1], s.axis[2]});
  std::ostringstream out;
  out << std::setprecision(12);
  out << "{\n  \"cell\": [";
  for (std::size_t i = 0; i < 6; ++i) out << (i ? ", " : "") << s.cell[i];
  out << "],\n";
  put(out, "U", U);
  put(out, "B", B);
  put(out, "UB", U * B);
  out << "  \"beam_centre_px\": [" << s.beamX << ", " << s.beamY << "],\n"
      << "  \"beam_centre_mm\": [" << s.beamX * kPixelMm << ", " << s.beamY * kPixelMm << "],\n"
      << "  \"distance_mm\": " << s.distanceMm << ",\n"
      << "  \"wavelength\": " << s.wavelength << ",\n"
      << "  \"axis\": [" << s.axis[0] / axisLength << ", " << s.axis[1] / axisLength << ", "
      << s.axis[2] / axisLength << "],\n"
      << "  \"oscillation\": [" << s.startDeg + (first - 1.0) * s.oscillationDeg << ", "
      << s.oscillationDeg << "],\n"
      << "  \"mosaicity_deg\": " << s.mosaicityDeg << ",\n"
      << "  \"beam_stop\": " << (s.beamStop ? "true" : "false") << ",\n"
      << "  \"frames\": [" << first << ", " << last << "],\n"
      << "  \"laue_group\": \"" << laueGroupOf(s) << "\",\n"
      << "  \"intensity_scale\": " << s.intensityScale << ",\n";
  if (s.recordedError != 0.0) out << "  \"recorded_error\": " << s.recordedError << ",\n";
  out << "  \"reflections\": [";
  const char* separator = "\n    ";
  // Lists symmetry mates one by one, and also reflections that no frame in the range records. The
  // values are true intensities, without the recorded error, Lorentz and polarisation factors.
  forEachReflection(s, [&](const std::array<int, 3>& hkl, const Vec&) {
    out << separator << "[" << hkl[0] << ", " << hkl[1] << ", " << hkl[2] << ", "
        << trueIntensity(s, hkl) << "]";
    separator = ",\n    ";
  });
  out << "\n  ]\n}\n";
  return out.str();
}
