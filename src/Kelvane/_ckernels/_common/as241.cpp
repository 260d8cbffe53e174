// Inverse of the standard normal distribution function by Wichura's algorithm AS 241
// (Applied Statistics 37, 1988), in its 16-digit form PPND16.
#include "kelvane/common.h"

#include <cmath>
#include <limits>

namespace {

// Degree-7 numerator and denominator evaluated side by side by Horner's rule, one fused
// multiply-add per step; the denominators' constant term is 1.
struct Rational7 {
    double num[8];  // c0 .. c7
    double den[8];  // 1, d1 .. d7
};

inline double eval(const Rational7 &f, double r)
{
    double n = f.num[7], d = f.den[7];
    for (int i = 6; i >= 0; --i) {
        n = std::fma(n, r, f.num[i]);
        d = std::fma(d, r, f.den[i]);
    }
    return n / d;
}

// PPND16 coefficients as published, each the nearest double.
constexpr Rational7 kCentral = {
    {3.3871328727963666080e0, 1.3314166789178437745e+2, 1.9715909503065514427e+3,
     1.3731693765509461125e+4, 4.5921953931549871457e+4, 6.7265770927008700853e+4,
     3.3430575583588128105e+4, 2.5090809287301226727e+3},
    {1.0, 4.2313330701600911252e+1, 6.8718700749205790830e+2, 5.3941960214247511077e+3,
     2.1213794301586595867e+4, 3.9307895800092710610e+4, 2.8729085735721942674e+4,
     5.2264952788528545610e+3}};

constexpr Rational7 kNearTail = {
    {1.42343711074968357734e0, 4.63033784615654529590e0, 5.76949722146069140550e0,
     3.64784832476320460504e0, 1.27045825245236838258e0, 2.41780725177450611770e-1,
     2.27238449892691845833e-2, 7.74545014278341407640e-4},
    {1.0, 2.05319162663775882187e0, 1.67638483018380384940e0, 6.89767334985100004550e-1,
     1.48103976427480074590e-1, 1.51986665636164571966e-2, 5.47593808499534494600e-4,
     1.05075007164441684324e-9}};

constexpr Rational7 kFarTail = {
    {6.65790464350110377720e0, 5.46378491116411436990e0, 1.78482653991729133580e0,
     2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
     2.71155556874348757815e-5, 2.01033439929228813265e-7},
    {1.0, 5.99832206555887937690e-1, 1.36929880922735805310e-1, 1.48753612908506148525e-2,
     7.86869131145613259100e-4, 1.84631831751005468180e-5, 1.42151175831644588870e-7,
     2.04426310338993978564e-15}};

inline double ndtri(double p)
{
    if (p <= 0.0) return -std::numeric_limits<double>::infinity();
    if (p >= 1.0) return std::numeric_limits<double>::infinity();
    // A NaN fails both tests above and every comparison below, so it takes the tail
    // branch and comes out of the arithmetic as NaN.
    const double q = p - 0.5;
    if (std::fabs(q) <= 0.425) {
        const double r = std::fma(-q, q, 0.180625);
        double n = kCentral.num[7], d = kCentral.den[7];
        for (int i = 6; i >= 0; --i) {
            n = std::fma(n, r, kCentral.num[i]);
            d = std::fma(d, r, kCentral.den[i]);
        }
        return (q * n) / d;
    }
    double r = std::sqrt(-std::log(q < 0.0 ? p : 1.0 - p));
    const double v = r <= 5.0 ? eval(kNearTail, r - 1.6) : eval(kFarTail, r - 5.0);
    return q < 0.0 ? -v : v;
}

}  // namespace

extern "C" {

double kvn_ndtri_as241(double p) { return ndtri(p); }

void kvn_ndtri_as241_into(const double *p, int64_t n, double *out)
{
    for (int64_t i = 0; i < n; ++i) out[i] = ndtri(p[i]);
}

double kvn_erfinv_from_as241(double y)
{
    const double t = std::fma(0.5, y, 0.5);
    return ndtri(t / 1.4142135623730951);
}

}  // extern "C"
