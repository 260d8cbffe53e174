/* Runners and the plain-loop peer for benchmarks/bench_mc_engine.py. */
#include <omp.h>
#include <string.h>

#include "kelvane/monte_carlo.h"

/* n_in is used as a modulus below, so it must be at least 1. input must hold at least four values,
   because input[0..3] are read directly. */
typedef struct bench_payload {
    int64_t iters;  /* rounds of arithmetic per call */
    int64_t n_in;   /* staged inputs read */
    int64_t n_out;  /* outputs written */
} bench_payload;

/* A few microseconds of arithmetic on the staged inputs: four independent recurrences. */
int32_t bench_compute(int64_t rep, double *input, double *output, double *work,
                      int64_t *status_out, const void *payload)
{
    const bench_payload *p = (const bench_payload *)payload;
    double a0 = input[0], a1 = input[1], a2 = input[2], a3 = input[3];
    /* Indices 4 to 7 are taken modulo n_in, so shorter inputs wrap around. With n_in = 6, b2 reads
       input[0] and b3 reads input[1]. */
    const double b0 = input[4 % p->n_in], b1 = input[5 % p->n_in];
    const double b2 = input[6 % p->n_in], b3 = input[7 % p->n_in];
    for (int64_t k = 0; k < p->iters; ++k) {
        a0 = a0 * 0.999 + b0;
        a1 = a1 * 0.998 + b1;
        a2 = a2 * 0.997 + b2;
        a3 = a3 * 0.996 + b3;
    }
    const double acc[4] = {a0, a1, a2, a3};
    /* Outputs cycle through the four recurrences, each offset by rep. With i = 5 and rep = 2,
       output[5] = a1 + 2. */
    for (int64_t i = 0; i < p->n_out; ++i) output[i] = acc[i & 3] + (double)rep;
    /* status_out may be null. The status is rep's low three bits, so rep 13 gives 5. */
    if (status_out) status_out[0] = rep & 7;
    return 0;
}

/* This runner touches no buffer and always reports success. A stage using it leaves only the
   bindings and store copies around the call. */
int32_t bench_noop(int64_t rep, double *input, double *output, double *work,
                   int64_t *status_out, const void *payload)
{
    return 0;
}

/* The peer: the same stages, bindings and store copies in a plain loop on thread t's slices,
 * with no validation, binding rules, halting or timing. */
static void plain_rep(kvn_mc_run_desc *d, int64_t rep, int64_t t)
{
    int64_t j = 0;
    int32_t rc = 0;
    for (; j < d->n_stages; ++j) {
        const kvn_mc_stage *s = &d->stages[j];
        /* Thread t works on slice t of each stage buffer, offset by that buffer's per-thread
           length. Threads therefore share no scratch. */
        double *in = s->input + s->input_len * t;
        double *out = s->output + s->output_len * t;
        int64_t *st = s->status + s->status_len * t;
        for (int64_t k = 0; k < s->n_bindings; ++k) {
            const kvn_mc_binding *b = &s->bindings[k];
            double *dst = in + b->dst_offset;
            /* A source of -1 fills the block with a constant. A source of 0 or more reads an
               earlier stage's output in this thread's slice. Any other negative source reads an
               external array, advanced by external_rep_stride per rep when per_rep is set. */
            if (b->source == -1) {
                for (int64_t r = 0; r < b->n_rows; ++r)
                    for (int64_t c = 0; c < b->n_cols; ++c) dst[r * b->dst_stride + c] = b->fill;
                continue;
            }
            const double *src;
            if (b->source >= 0) {
                const kvn_mc_stage *from = &d->stages[b->source];
                src = from->output + from->output_len * t + b->src_offset;
            } else {
                src = b->external + b->src_offset + (b->per_rep ? rep * b->external_rep_stride : 0);
            }
            /* cols[c] chooses the source column and first_row shifts the rows read. dst_stride
               steps between rows of the staged input. */
            for (int64_t r = 0; r < b->n_rows; ++r)
                for (int64_t c = 0; c < b->n_cols; ++c)
                    dst[r * b->dst_stride + c] = src[(b->first_row + r) * b->src_stride + b->cols[c]];
        }
        rc = s->runner(rep, in, out, s->work + s->work_len * t, st, s->payload);
        /* A nonzero return skips the remaining stages. j is left at the failing stage for the
           record below. */
        if (rc) break;
        /* A negative row_index entry means this rep's output and status are not stored. */
        const int64_t h = s->row_index[rep];
        if (h >= 0) {
            memcpy(s->result_store + h * s->output_len, out, sizeof(double) * s->output_len);
            memcpy(s->status_store + h * s->status_len, st, sizeof(int64_t) * s->status_len);
        }
    }
    /* The value is -1 when every stage returned 0. */
    d->rep_failed_stage[rep] = rc ? j : -1;
    d->rep_status[rep] = rc;
}

void bench_plain_loop(kvn_mc_run_desc *d)
{
    /* Every rep runs on thread slice 0. */
    for (int64_t rep = 0; rep < d->n_reps; ++rep) plain_rep(d, rep, 0);
}

void bench_plain_parallel(kvn_mc_run_desc *d)
{
#pragma omp parallel num_threads((int)d->n_threads)
    {
        const int64_t t = omp_get_thread_num();
#pragma omp for schedule(static)
        /* The static schedule gives each thread a contiguous block of reps. Each rep's per-rep
           entries are written by exactly one thread. */
        for (int64_t rep = 0; rep < d->n_reps; ++rep) plain_rep(d, rep, t);
    }
}
