// Small-sample Jarque-Bera critical values and their interpolation.
//
// The table holds upper-tail critical values of the Jarque-Bera statistic for 15 sample
// sizes (columns) and 23 tail probabilities (rows); every column strictly decreases down
// the rows. Lookups bracket the size and the probability (or the statistic) with a binary
// search and interpolate linearly between the bracketing entries, never beyond the table:
// sizes and probabilities off its edges take the edge column or row.
#include <cmath>
#include <cstdint>
#include <limits>

#include "kelvane/diag.h"

namespace {

constexpr std::int64_t kSizes = 15;
constexpr std::int64_t kProbs = 23;

constexpr double JB_N_GRID[kSizes] = {10,  20,  35,  50,   75,   100,  150,  200,
                                      300, 500, 800, 1000, 1600, 2400, 10000};

constexpr double JB_PVAL_GRID[kProbs] = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                         0.1,    0.15,   0.2,   0.3,   0.4,  0.5,
                                         0.6,    0.7,    0.8,   0.85,  0.9,  0.95,
                                         0.99,   0.995,  0.999, 0.9995, 0.9999};

// Row r, column c: the x with P(JB > x) = JB_PVAL_GRID[r] at sample size JB_N_GRID[c].
constexpr double JB_CV[kProbs * kSizes] = {
    // P(JB > x) = 0.0001
    15.345, 46.996, 66.612, 71.734, 69.91, 68.032, 60.632, 54.736,
    47.572, 38.847, 33.247, 31.213, 26.956, 24.249, 19.94,
    // P(JB > x) = 0.0005
    12.444, 31.159, 40.759, 43.256, 41.909, 40.43, 37.229, 34.33,
    30.561, 26.27, 23.045, 21.979, 19.76, 18.366, 16.052,
    // P(JB > x) = 0.001
    10.995, 24.97, 31.969, 33.753, 32.738, 31.84, 29.547, 27.551,
    24.83, 21.812, 19.521, 18.736, 17.15, 16.083, 14.397,
    // P(JB > x) = 0.005
    7.304, 13.471, 16.414, 17.281, 17.305, 16.959, 16.257, 15.638,
    14.669, 13.583, 12.726, 12.366, 11.762, 11.384, 10.792,
    // P(JB > x) = 0.01
    5.7029, 9.7182, 11.736, 12.392, 12.586, 12.491, 12.185, 11.882,
    11.358, 10.778, 10.299, 10.117, 9.8095, 9.6084, 9.3128,
    // P(JB > x) = 0.05
    2.5247, 3.7954, 4.5929, 4.9757, 5.2777, 5.43, 5.5984, 5.6758,
    5.7732, 5.8551, 5.9103, 5.9242, 5.9569, 5.9671, 5.9857,
    // P(JB > x) = 0.1
    1.6232, 2.347, 2.8814, 3.1834, 3.4862, 3.6734, 3.9041, 4.0327,
    4.1891, 4.3317, 4.4274, 4.4568, 4.5132, 4.5424, 4.5888,
    // P(JB > x) = 0.15
    1.2826, 1.823, 2.2533, 2.5094, 2.7713, 2.939, 3.1416, 3.258,
    3.4003, 3.5312, 3.6198, 3.6507, 3.7016, 3.7309, 3.7778,
    // P(JB > x) = 0.2
    1.1236, 1.5623, 1.9162, 2.1278, 2.3463, 2.4865, 2.6558, 2.7559,
    2.8764, 2.9882, 3.0645, 3.0909, 3.136, 3.1611, 3.2036,
    // P(JB > x) = 0.3
    0.9389, 1.2516, 1.4997, 1.6466, 1.7975, 1.8944, 2.0112, 2.0807,
    2.1639, 2.2427, 2.2962, 2.3153, 2.346, 2.365, 2.3968,
    // P(JB > x) = 0.4
    0.8077, 1.036, 1.2115, 1.3128, 1.4165, 1.4828, 1.5619, 1.6087,
    1.6649, 1.7175, 1.7547, 1.7679, 1.7889, 1.8024, 1.8248,
    // P(JB > x) = 0.5
    0.695, 0.8574, 0.9771, 1.0447, 1.1126, 1.1563, 1.2076, 1.2385,
    1.2752, 1.3101, 1.3338, 1.342, 1.3568, 1.3655, 1.3808,
    // P(JB > x) = 0.6
    0.5885, 0.6948, 0.7699, 0.8114, 0.8529, 0.88, 0.9105, 0.9292,
    0.9518, 0.9732, 0.9882, 0.9931, 1.0024, 1.0085, 1.0181,
    // P(JB > x) = 0.7
    0.4801, 0.5378, 0.5769, 0.5985, 0.6202, 0.6348, 0.6508, 0.661,
    0.673, 0.6851, 0.694, 0.6965, 0.7018, 0.7056, 0.7108,
    // P(JB > x) = 0.8
    0.3618, 0.3777, 0.3896, 0.3969, 0.4046, 0.4105, 0.4168, 0.4213,
    0.4267, 0.4325, 0.4368, 0.4376, 0.4402, 0.4421, 0.4451,
    // P(JB > x) = 0.85
    0.295, 0.2938, 0.2958, 0.2982, 0.301, 0.3044, 0.3071, 0.3096,
    0.313, 0.3163, 0.3189, 0.3194, 0.3209, 0.3221, 0.3245,
    // P(JB > x) = 0.9
    0.2192, 0.2047, 0.2002, 0.1997, 0.1997, 0.2006, 0.2016, 0.2024,
    0.204, 0.206, 0.2071, 0.2074, 0.2081, 0.2089, 0.2106,
    // P(JB > x) = 0.95
    0.1272, 0.1084, 0.1022, 0.1005, 0.0995, 0.0996, 0.0992, 0.0995,
    0.1, 0.1005, 0.101, 0.1012, 0.1013, 0.1019, 0.1024,
    // P(JB > x) = 0.99
    0.0304, 0.023, 0.0208, 0.0203, 0.0198, 0.0197, 0.0196, 0.0196,
    0.0197, 0.0198, 0.0197, 0.0199, 0.02, 0.02, 0.02,
    // P(JB > x) = 0.995
    0.0156, 0.0116, 0.0104, 0.0101, 0.0099, 0.0098, 0.0098, 0.0098,
    0.0099, 0.0099, 0.0098, 0.0099, 0.0099, 0.0099, 0.01,
    // P(JB > x) = 0.999
    0.0032, 0.0023, 0.0021, 0.002, 0.002, 0.0019, 0.0019, 0.0019,
    0.002, 0.0019, 0.002, 0.002, 0.002, 0.002, 0.002,
    // P(JB > x) = 0.9995
    0.0016, 0.0012, 0.001, 0.001, 0.001, 0.0009, 0.001, 0.001,
    0.001, 0.001, 0.001, 0.001, 0.001, 0.001, 0.001,
    // P(JB > x) = 0.9999
    0.0003, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002,
    0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002, 0.0002,
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline double cv(std::int64_t r, std::int64_t c) { return JB_CV[r * kSizes + c]; }

// The bracket pair of the first index i for which `past(arr[i])` is false: (0, 0) below the
// first entry, (n - 1, n - 1) past the last, (i, i) on an exact hit and (i - 1, i) between
// two entries. A NaN value is never "past" and lands on (0, 0).
inline void pair_of(const double *arr, std::int64_t n, std::int64_t i, double val,
                    std::int64_t *lo, std::int64_t *hi)
{
    if (i == 0) *lo = *hi = 0;
    else if (i == n) *lo = *hi = n - 1;
    else if (arr[i] == val) *lo = *hi = i;
    else *lo = i - 1, *hi = i;
}

// The exported finders search any caller array by halving [a, b) (unsigned, so that a + b
// cannot overflow), so their answer on an unsorted array is defined too.
template <class Past>
inline void bracket(const double *arr, std::int64_t n, double val, Past past, std::int64_t *lo,
                    std::int64_t *hi)
{
    if (n < 1) {
        *lo = *hi = 0;
        return;
    }
    std::uint64_t a = 0, b = static_cast<std::uint64_t>(n);
    while (a < b) {
        const std::uint64_t mid = (a + b) / 2;
        if (past(arr[mid])) a = mid + 1;
        else b = mid;
    }
    pair_of(arr, n, static_cast<std::int64_t>(a), val, lo, hi);
}

// The table lookups search strictly monotone arrays of fixed length, where every search
// finds the same index: here a fixed number of halvings with selects instead of branches.
// Scattered statistics made the halving loop above mispredict about every other step;
// 10^6 p-values at an off-grid size take 15 ms this way against 35 ms (test_diag_jb_tables
// checks every grid hit and the midpoints between them against np.interp).
template <std::int64_t N, class Past>
inline void bracket_table(const double *arr, double val, Past past, std::int64_t *lo,
                          std::int64_t *hi)
{
    std::int64_t base = 0;
    for (std::int64_t len = N; len > 1; len -= len / 2)
        base = past(arr[base + len / 2]) ? base + len / 2 : base;
    pair_of(arr, N, base + (past(arr[base]) ? 1 : 0), val, lo, hi);
}

inline void bracket_ascending(const double *arr, std::int64_t n, double val, std::int64_t *lo,
                              std::int64_t *hi)
{
    bracket(arr, n, val, [val](double e) { return e < val; }, lo, hi);
}

inline void bracket_descending(const double *arr, std::int64_t n, double val, std::int64_t *lo,
                               std::int64_t *hi)
{
    bracket(arr, n, val, [val](double e) { return e > val; }, lo, hi);
}

// The sample size's place among the table's columns, shared by every value of an _into call.
struct SizeBracket {
    double nd;
    std::int64_t c0, c1;
};

inline SizeBracket size_bracket(std::int64_t n)
{
    SizeBracket s{static_cast<double>(n), 0, 0};
    bracket_table<kSizes>(JB_N_GRID, s.nd, [&s](double e) { return e < s.nd; }, &s.c0, &s.c1);
    return s;
}

// Row r's critical value at the bracketed size, linear in n between the two columns.
inline double cv_at_size(const SizeBracket &s, std::int64_t r)
{
    const double u0 = cv(r, s.c0), u1 = cv(r, s.c1);
    const double n0 = JB_N_GRID[s.c0], n1 = JB_N_GRID[s.c1];
    return u0 + ((u1 - u0) * (s.nd - n0)) / (n1 - n0);
}

inline double isf_at(const SizeBracket &s, double p)
{
    if (std::isnan(p)) return kNaN;
    if (p <= 0.0) return kInf;
    if (p >= 1.0) return 0.0;
    std::int64_t r0, r1;
    bracket_table<kProbs>(JB_PVAL_GRID, p, [p](double e) { return e < p; }, &r0, &r1);
    const std::int64_t c0 = s.c0, c1 = s.c1;
    if (c0 == c1 && r0 == r1) return cv(r0, c0);
    if (r0 == r1) return cv_at_size(s, r0);
    const double p0 = JB_PVAL_GRID[r0], p1 = JB_PVAL_GRID[r1];
    if (c0 == c1) {
        const double v0 = cv(r0, c0), v1 = cv(r1, c0);
        return v0 + ((v1 - v0) * (p - p0)) / (p1 - p0);
    }
    // Bilinear, along n first.
    const double t = (s.nd - JB_N_GRID[c0]) / (JB_N_GRID[c1] - JB_N_GRID[c0]);
    const double a = (1.0 - t) * cv(r0, c0) + t * cv(r0, c1);
    const double b = (1.0 - t) * cv(r1, c0) + t * cv(r1, c1);
    return a + (b - a) * (p - p0) / (p1 - p0);
}

// The 23 critical values at the bracketed size: a table column, or one interpolated in n.
inline void working_column(const SizeBracket &s, double *col)
{
    for (std::int64_t r = 0; r < kProbs; ++r)
        col[r] = s.c0 == s.c1 ? cv(r, s.c0) : cv_at_size(s, r);
}

// Linear in the statistic between the two bracketing rows of the working column, so the
// p-value of a finite positive statistic stays within [0.0001, 0.9999].
inline double pval_at(const double *col, double stat)
{
    if (std::isnan(stat)) return kNaN;
    if (stat <= 0.0) return 1.0;
    if (stat == kInf) return 0.0;
    std::int64_t lo, hi;
    bracket_table<kProbs>(col, stat, [stat](double e) { return e > stat; }, &lo, &hi);
    if (lo == hi) return JB_PVAL_GRID[lo];
    const double p0 = JB_PVAL_GRID[lo], p1 = JB_PVAL_GRID[hi];
    return p0 + ((p1 - p0) * (stat - col[lo])) / (col[hi] - col[lo]);
}

}  // namespace

extern "C" {

void kvn_jb_find_hilo_ascending(const double *arr, int64_t n, int64_t *lo, int64_t *hi,
                                double val)
{
    bracket_ascending(arr, n, val, lo, hi);
}

void kvn_jb_find_hilo_descending(const double *arr, int64_t n, int64_t *lo, int64_t *hi,
                                 double val)
{
    bracket_descending(arr, n, val, lo, hi);
}

double kvn_jb_isf_interp(int64_t n, double p) { return isf_at(size_bracket(n), p); }

double kvn_jb_pval_interp(int64_t n, double stat)
{
    double col[kProbs];
    working_column(size_bracket(n), col);
    return pval_at(col, stat);
}

// The size bracket and the working column depend on n alone, so they are built once per
// call; every element then sees exactly the operations of the scalar function.
void kvn_jb_isf_interp_into(int64_t n, const double *p, int64_t count, double *out)
{
    const SizeBracket s = size_bracket(n);
    for (int64_t i = 0; i < count; ++i) out[i] = isf_at(s, p[i]);
}

void kvn_jb_pval_interp_into(int64_t n, const double *x, int64_t count, double *out)
{
    double col[kProbs];
    working_column(size_bracket(n), col);
    for (int64_t i = 0; i < count; ++i) out[i] = pval_at(col, x[i]);
}

}  // extern "C"
