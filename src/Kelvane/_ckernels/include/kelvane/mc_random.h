/* Monte Carlo random streams: Philox4x64-10 and the per-replication shock draws. */
#ifndef KELVANE_MC_RANDOM_H
#define KELVANE_MC_RANDOM_H

#include "kelvane/api.h"

KVN_EXTERN_C_BEGIN

/* ---- Philox4x64-10 streams ---------------------------------------------------------------- */

/* A counter-based stream. Counter word 0 counts blocks and carries into word 1; words 2 and
 * 3 are fixed by the seed. The counter is advanced before each block is computed, so the
 * seeded value itself is never used. Plain data: a state is used by one thread at a time. */
typedef struct kvn_philox_state {
    uint64_t key[2];
    uint64_t counter[4];
    uint64_t buffer[4];  /* the four outputs of the current block */
    int64_t index;       /* next unread entry of buffer; 4 means empty */
} kvn_philox_state;

KVN_STATIC_ASSERT(offsetof(kvn_philox_state, key) == 0, "kvn_philox_state.key");
KVN_STATIC_ASSERT(offsetof(kvn_philox_state, counter) == 16, "kvn_philox_state.counter");
KVN_STATIC_ASSERT(offsetof(kvn_philox_state, buffer) == 48, "kvn_philox_state.buffer");
KVN_STATIC_ASSERT(offsetof(kvn_philox_state, index) == 80, "kvn_philox_state.index");
KVN_STATIC_ASSERT(sizeof(kvn_philox_state) == 88, "kvn_philox_state size");

/* NumPy's bit-generator record (numpy/random/bitgen.h), used only through pointers here. */
struct bitgen;

/* key = (k0, k1), counter = (0, 0, c2, c3), empty buffer. */
KVN_API void kvn_philox_seed(kvn_philox_state *st, uint64_t k0, uint64_t k1, uint64_t c2,
                             uint64_t c3);
KVN_API uint64_t kvn_philox_next_u64(kvn_philox_state *st);
/* n values through NumPy's ziggurat normal fill / its [0, 1) uniform fill; nothing when
 * n < 1. Both consume the stream in order: two fills equal one fill of the summed length. */
KVN_API void kvn_philox_standard_normal_fill(kvn_philox_state *st, int64_t n, double *out);
KVN_API void kvn_philox_standard_uniform_fill(kvn_philox_state *st, int64_t n, double *out);
/* The same fills on a caller's own bit generator, passed through unchanged. */
KVN_API void kvn_rng_standard_normal_fill(struct bitgen *bg, int64_t n, double *out);
KVN_API void kvn_rng_standard_uniform_fill(struct bitgen *bg, int64_t n, double *out);

/* ---- shock draws -------------------------------------------------------------------------- */

/* One block of a shock description (kvn_mc_shock_spec). kind 1: a uniform column,
 * (lo + u*width)*scale at column cols[0]. Any other kind: n_cols correlated normal columns,
 * (mean_j + sum_k factor[j][k] z_k)*scale at column cols[j] (mean may be null). Each block
 * draws from its own stream keyed (key0, key1) with counter words (rep, 0). */
typedef struct kvn_mc_shock_block {
    int32_t kind;
    int64_t n_cols;
    const int64_t *cols;
    const double *factor;  /* n_cols x n_cols, row-major */
    const double *mean;
    double lo;
    double width;
    uint64_t key0;
    uint64_t key1;
} kvn_mc_shock_block;

/* A T x row_stride shock matrix built from n_blocks blocks in array order (a later block
 * overwrites the columns it shares with an earlier one; unnamed columns stay 0). max_cols
 * is the scratch width: at least 1 with a uniform block, at least every Gaussian n_cols. */
typedef struct kvn_mc_shock_spec {
    const kvn_mc_shock_block *blocks;
    int64_t n_blocks;
    int64_t T;
    int64_t row_stride;
    double scale;
    int64_t max_cols;
} kvn_mc_shock_spec;

KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_block, kind) == 0, "kvn_mc_shock_block.kind");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_block, n_cols) == 8, "kvn_mc_shock_block.n_cols");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_block, cols) == 16, "kvn_mc_shock_block.cols");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_block, factor) == 24, "kvn_mc_shock_block.factor");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_block, mean) == 32, "kvn_mc_shock_block.mean");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_block, lo) == 40, "kvn_mc_shock_block.lo");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_block, width) == 48, "kvn_mc_shock_block.width");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_block, key0) == 56, "kvn_mc_shock_block.key0");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_block, key1) == 64, "kvn_mc_shock_block.key1");
KVN_STATIC_ASSERT(sizeof(kvn_mc_shock_block) == 72, "kvn_mc_shock_block size");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_spec, blocks) == 0, "kvn_mc_shock_spec.blocks");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_spec, n_blocks) == 8, "kvn_mc_shock_spec.n_blocks");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_spec, T) == 16, "kvn_mc_shock_spec.T");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_spec, row_stride) == 24, "kvn_mc_shock_spec.row_stride");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_spec, scale) == 32, "kvn_mc_shock_spec.scale");
KVN_STATIC_ASSERT(offsetof(kvn_mc_shock_spec, max_cols) == 40, "kvn_mc_shock_spec.max_cols");
KVN_STATIC_ASSERT(sizeof(kvn_mc_shock_spec) == 48, "kvn_mc_shock_spec size");

/* T * max_cols float64 scratch values for kvn_mc_shock_draw. */
KVN_API int64_t kvn_mc_shock_scratch_size(const kvn_mc_shock_spec *spec);
/* Writes the T x row_stride matrix `out` of replication `rep`; checks nothing (the caller
 * keeps out and scratch apart and every column index below row_stride). Reentrant. */
KVN_API void kvn_mc_shock_draw(const kvn_mc_shock_spec *spec, int64_t rep, double *scratch,
                               double *out);

KVN_EXTERN_C_END

#endif
