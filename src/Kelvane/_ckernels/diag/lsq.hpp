// Least squares through the normal equations, shared by the regression-based diagnostics.
//
// Every such kernel lays out its arena the same way: an optional lead slice (a design or a
// transformed response), then the four buffers of one c-column fit. The layout below is the
// single description of that arena: the sizers return its `end` and the kernels carve their
// slices from it, so the two cannot drift apart.
#pragma once

#include <cstdint>

#include "_common/arena.hpp"
#include "_common/chol.hpp"

namespace kvn::diag {

using kvn::wadd;  // the sizers' wrapping arithmetic
using kvn::wmul;

// Slot offsets, in arena order: lead, G (c x c), Cholesky factor (c x c), Zᵀv (c), beta (c).
struct LsqLayout {
    std::int64_t lead, G, L, rhs, beta, end;
};

constexpr LsqLayout lsq_layout(std::int64_t lead_len, std::int64_t c)
{
    LsqLayout o{};
    o.lead = 0;
    o.G = lead_len;
    o.L = wadd(o.G, wmul(c, c));
    o.rhs = wadd(o.L, wmul(c, c));
    o.beta = wadd(o.rhs, c);
    o.end = wadd(o.beta, c);
    return o;
}

struct LsqArena {
    double *lead, *G, *L, *rhs, *beta;
};

// Only called once the dimensions are known to be valid, so the offsets are in range.
inline LsqArena carve(double *arena, const LsqLayout &o)
{
    return {arena + o.lead, arena + o.G, arena + o.L, arena + o.rhs, arena + o.beta};
}

// beta = (ZᵀZ)⁻¹Zᵀv for Z of r rows and c columns. False when the Cholesky factorisation of
// ZᵀZ fails, i.e. the design is rank-deficient to working precision.
inline bool lsq_fit(const double *Z, const double *v, std::int64_t r, std::int64_t c,
                    const LsqArena &w)
{
    gram(Z, w.G, r, c);
    gram_rhs(Z, v, w.rhs, r, c);
    return chol_solve(w.G, w.rhs, w.beta, w.L, c) == 0;
}

// Residual sum of squares Σ (v_t - Z_t·beta)² of a fit; with c < 1 every fitted value is 0.
inline double lsq_rss(const double *Z, const double *v, const double *beta, std::int64_t r,
                      std::int64_t c)
{
    double rss = 0.0;
    for (std::int64_t t = 0; t < r; ++t) {
        const double *z = Z + t * c;
        double fit = 0.0;
        for (std::int64_t j = 0; j < c; ++j) fit += z[j] * beta[j];
        const double d = v[t] - fit;
        rss += d * d;
    }
    return rss;
}

}  // namespace kvn::diag
