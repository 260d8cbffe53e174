// Per-replication shock matrices drawn block by block from Philox streams.
//
// Each block seeds its own stream from its keys and the replication index, so the shocks of
// a replication are the same on any thread, in any order, in every run.
#include "kelvane/mc_random.h"

#include <cmath>
#include <cstdint>

#include "_common/arena.hpp"

namespace {

void draw_uniform(const kvn_mc_shock_block &b, const kvn_mc_shock_spec &s,
                  kvn_philox_state *st, double *scratch, double *out)
{
    kvn_philox_standard_uniform_fill(st, s.T, scratch);
    const std::int64_t col = b.cols[0];
    for (std::int64_t t = 0; t < s.T; ++t)
        out[t * s.row_stride + col] = std::fma(scratch[t], b.width, b.lo) * s.scale;
}

// Row t of the scratch holds n standard normals z_t; column j gets mean_j + factor_j . z_t.
void draw_gaussian(const kvn_mc_shock_block &b, const kvn_mc_shock_spec &s,
                   kvn_philox_state *st, double *scratch, double *out)
{
    const std::int64_t n = b.n_cols;
    if (n < 1 || s.T < 1) return;
    kvn_philox_standard_normal_fill(st, n * s.T, scratch);
    for (std::int64_t t = 0; t < s.T; ++t) {
        const double *z = scratch + t * n;
        double *row = out + t * s.row_stride;
        for (std::int64_t j = 0; j < n; ++j) {
            const double *f = b.factor + j * n;
            double acc = b.mean ? b.mean[j] : 0.0;
            for (std::int64_t k = 0; k < n; ++k) acc += f[k] * z[k];
            row[b.cols[j]] = acc * s.scale;
        }
    }
}

}  // namespace

extern "C" {

std::int64_t kvn_mc_shock_scratch_size(const kvn_mc_shock_spec *spec)
{
    return kvn::wmul(spec->T, spec->max_cols);
}

void kvn_mc_shock_draw(const kvn_mc_shock_spec *spec, std::int64_t rep, double *scratch,
                       double *out)
{
    const kvn_mc_shock_spec &s = *spec;
    if (s.T * s.row_stride >= 1)
        for (std::int64_t i = 0; i < s.T * s.row_stride; ++i) out[i] = 0.0;
    for (std::int64_t i = 0; i < s.n_blocks; ++i) {
        const kvn_mc_shock_block &b = s.blocks[i];
        kvn_philox_state st;
        kvn_philox_seed(&st, b.key0, b.key1, static_cast<std::uint64_t>(rep), 0);
        if (b.kind == 1)
            draw_uniform(b, s, &st, scratch, out);
        else
            draw_gaussian(b, s, &st, scratch, out);
    }
}

}  // extern "C"
