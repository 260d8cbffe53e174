/* Monte Carlo replication engine: run descriptor, stages, bindings and runners. */
#ifndef KELVANE_MONTE_CARLO_H
#define KELVANE_MONTE_CARLO_H

#include "kelvane/api.h"
#include "kelvane/common.h"

KVN_EXTERN_C_BEGIN

/* ---- engine status and markers ------------------------------------------------------------ */

/* Result of kvn_mc_run for an invalid descriptor or stage (nothing written); also the
 * replication status of a binding that breaks a rule. */
#define MC_BAD_LAYOUT ((int32_t)-1201)
/* Result of kvn_mc_run when a failure halted the run. */
#define MC_HALTED ((int32_t)1)
/* Per-replication entries of a replication that never ran; status-store rows of failed or
 * skipped replications. Result-store rows of those replications hold the quiet NaN
 * 0x7FF8000000000000. */
#define MC_NOT_RUN INT64_MIN

/* ---- runner signature --------------------------------------------------------------------- */

/* A stage runner: (rep, input, output, work, status_out, payload). Each slice is the calling
 * thread's slice of the stage's area, or null when the area's length is 0. `payload` is
 * shared by all threads and only read. A nonzero result fails the replication and becomes
 * its `rep_status`. A runner keeps no state outside its slices: it may run on several
 * threads at once. */
typedef int32_t (*kvn_mc_runner_fn)(int64_t rep, double *input, double *output, double *work,
                                    int64_t *status_out, const void *payload);

/* ---- records ------------------------------------------------------------------------------ */

/* How part of a stage's input slice is filled before its runner runs: the block of `n_rows`
 * rows and `n_cols` columns at dst_offset + r*dst_stride + c of the input slice receives
 * `fill` (source -1), or source element src_offset + (first_row + r)*src_stride + cols[c] of
 * an external buffer (source <= -2) or of an earlier stage's output slice on the same thread
 * (source >= 0, below the binding's own stage). */
typedef struct kvn_mc_binding {
    int64_t source;
    int64_t src_offset;          /* >= 0 */
    int64_t src_stride;          /* >= 1; every column index is below it */
    int64_t first_row;           /* >= 0 */
    int64_t n_rows;              /* >= 0 */
    const int64_t *cols;         /* n_cols source columns, in destination column order */
    int64_t n_cols;              /* >= 0 */
    int64_t dst_offset;          /* >= 0 */
    int64_t dst_stride;          /* >= n_cols */
    double fill;                 /* fill bindings */
    const double *external;      /* external bindings; the caller guarantees its extent */
    int64_t external_rep_stride; /* >= 0 */
    int32_t per_rep;             /* nonzero: external offset += rep * external_rep_stride */
} kvn_mc_binding;

/* One pipeline stage. Each of the four areas holds n_threads slices of its length, the
 * slice of thread t at base + length*t. Row r of a store starts at store + r*row length;
 * row_index[rep] names the row of replication rep, negative for none (the non-negative
 * entries of one stage are distinct). A base may be null only when its length is 0. */
typedef struct kvn_mc_stage {
    kvn_mc_runner_fn runner;    /* never null */
    double *input;              /* staged inputs, then the runner's scratch */
    double *work;               /* 8-byte slots, float64 or int64 */
    double *output;
    int64_t *status;
    double *result_store;
    int64_t *status_store;
    int64_t *row_index;         /* n_reps entries; never null */
    int64_t input_len;
    int64_t work_len;
    int64_t output_len;
    int64_t status_len;
    int64_t result_store_len;   /* == output_len */
    int64_t status_store_len;   /* == status_len */
    const void *payload;        /* passed to the runner, never examined by the engine */
    const kvn_mc_binding *bindings; /* applied in order before the runner */
    int64_t n_bindings;
} kvn_mc_stage;

/* The run descriptor. The engine writes only the output fields, the per-replication and
 * timing arrays, the per-thread slices and the stores. The timing arrays hold
 * n_threads x n_stages entries (thread t, stage j at t*n_stages + j) and are touched only
 * when `timing` is nonzero; the first-error fields and `halted` change after the presets
 * only when `halt_on_error` is nonzero. */
typedef struct kvn_mc_run_desc {
    const kvn_mc_stage *stages;
    int64_t n_stages;           /* >= 1 */
    int64_t n_reps;             /* >= 1 */
    int64_t n_threads;          /* 1 .. 2^31 - 1 */
    int32_t halt_on_error;
    int64_t halted;             /* output */
    int64_t first_error_rep;    /* output, -1 when none */
    int64_t first_error_stage;  /* output, -1 when none */
    int32_t first_error_status; /* output, 0 when none */
    int64_t *rep_failed_stage;  /* n_reps: -1 completed, failing stage, or MC_NOT_RUN */
    int64_t *rep_status;        /* n_reps: 0 completed, failing status, or MC_NOT_RUN */
    int32_t timing;
    double *stage_seconds;
    int64_t *stage_calls;
    int64_t *stage_errors;
} kvn_mc_run_desc;

/* ---- engine ------------------------------------------------------------------------------- */

/* Runs every replication's stages in parallel (static schedule, desc->n_threads threads).
 * Returns MC_BAD_LAYOUT for an invalid descriptor (nothing written), MC_HALTED when a failure
 * halted the run, else 0 (also when replications failed). Binding bounds that overflow
 * int64 count as broken rules. */
KVN_API int32_t kvn_mc_run(kvn_mc_run_desc *desc);

KVN_EXTERN_C_END

#endif
