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

/* Layout checks: callers in other languages fill these records through mirrors of it. */
KVN_STATIC_ASSERT(sizeof(void *) == 8, "the Monte Carlo records assume 64-bit pointers");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, source) == 0, "kvn_mc_binding.source");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, src_offset) == 8, "kvn_mc_binding.src_offset");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, src_stride) == 16, "kvn_mc_binding.src_stride");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, first_row) == 24, "kvn_mc_binding.first_row");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, n_rows) == 32, "kvn_mc_binding.n_rows");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, cols) == 40, "kvn_mc_binding.cols");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, n_cols) == 48, "kvn_mc_binding.n_cols");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, dst_offset) == 56, "kvn_mc_binding.dst_offset");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, dst_stride) == 64, "kvn_mc_binding.dst_stride");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, fill) == 72, "kvn_mc_binding.fill");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, external) == 80, "kvn_mc_binding.external");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, external_rep_stride) == 88, "kvn_mc_binding.external_rep_stride");
KVN_STATIC_ASSERT(offsetof(kvn_mc_binding, per_rep) == 96, "kvn_mc_binding.per_rep");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, runner) == 0, "kvn_mc_stage.runner");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, input) == 8, "kvn_mc_stage.input");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, work) == 16, "kvn_mc_stage.work");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, output) == 24, "kvn_mc_stage.output");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, status) == 32, "kvn_mc_stage.status");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, result_store) == 40, "kvn_mc_stage.result_store");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, status_store) == 48, "kvn_mc_stage.status_store");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, row_index) == 56, "kvn_mc_stage.row_index");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, input_len) == 64, "kvn_mc_stage.input_len");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, work_len) == 72, "kvn_mc_stage.work_len");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, output_len) == 80, "kvn_mc_stage.output_len");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, status_len) == 88, "kvn_mc_stage.status_len");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, result_store_len) == 96, "kvn_mc_stage.result_store_len");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, status_store_len) == 104, "kvn_mc_stage.status_store_len");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, payload) == 112, "kvn_mc_stage.payload");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, bindings) == 120, "kvn_mc_stage.bindings");
KVN_STATIC_ASSERT(offsetof(kvn_mc_stage, n_bindings) == 128, "kvn_mc_stage.n_bindings");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, stages) == 0, "kvn_mc_run_desc.stages");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, n_stages) == 8, "kvn_mc_run_desc.n_stages");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, n_reps) == 16, "kvn_mc_run_desc.n_reps");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, n_threads) == 24, "kvn_mc_run_desc.n_threads");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, halt_on_error) == 32, "kvn_mc_run_desc.halt_on_error");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, halted) == 40, "kvn_mc_run_desc.halted");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, first_error_rep) == 48, "kvn_mc_run_desc.first_error_rep");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, first_error_stage) == 56, "kvn_mc_run_desc.first_error_stage");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, first_error_status) == 64, "kvn_mc_run_desc.first_error_status");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, rep_failed_stage) == 72, "kvn_mc_run_desc.rep_failed_stage");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, rep_status) == 80, "kvn_mc_run_desc.rep_status");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, timing) == 88, "kvn_mc_run_desc.timing");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, stage_seconds) == 96, "kvn_mc_run_desc.stage_seconds");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, stage_calls) == 104, "kvn_mc_run_desc.stage_calls");
KVN_STATIC_ASSERT(offsetof(kvn_mc_run_desc, stage_errors) == 112, "kvn_mc_run_desc.stage_errors");
KVN_STATIC_ASSERT(sizeof(kvn_mc_binding) == 104, "kvn_mc_binding size");
KVN_STATIC_ASSERT(sizeof(kvn_mc_stage) == 136, "kvn_mc_stage size");
KVN_STATIC_ASSERT(sizeof(kvn_mc_run_desc) == 120, "kvn_mc_run_desc size");

/* ---- engine ------------------------------------------------------------------------------- */

/* Runs every replication's stages in parallel (static schedule, desc->n_threads threads).
 * Returns MC_BAD_LAYOUT for an invalid descriptor (nothing written), MC_HALTED when a failure
 * halted the run, else 0 (also when replications failed). Binding bounds that overflow
 * int64 count as broken rules. */
KVN_API int32_t kvn_mc_run(kvn_mc_run_desc *desc);

KVN_EXTERN_C_END

#endif
