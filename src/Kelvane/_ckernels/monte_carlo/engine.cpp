// The replication engine: the system's only parallel region.
//
// Replications are spread over the descriptor's threads with a static schedule; every
// stage of a replication runs on the executing thread's slices, so threads share nothing
// but the halt and first-error fields, which only change inside the named critical section.
#include "kelvane/monte_carlo.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// The OpenMP runtime orders its fork, join and critical sections through primitives that
// ThreadSanitizer does not see; under it these annotations state the same orderings.
#define KVN_HB_ACQUIRE(addr) __tsan_acquire(addr)
#define KVN_HB_RELEASE(addr) __tsan_release(addr)
#else
#define KVN_HB_ACQUIRE(addr) ((void)0)
#define KVN_HB_RELEASE(addr) ((void)0)
#endif


namespace {

// Checked int64 arithmetic for the binding bounds: a bound that wrapped could pass its
// comparison and let through exactly the out-of-range copy it exists to stop.
inline bool add_ok(std::int64_t a, std::int64_t b, std::int64_t *r)
{
    return !__builtin_add_overflow(a, b, r);
}
inline bool mul_ok(std::int64_t a, std::int64_t b, std::int64_t *r)
{
    return !__builtin_mul_overflow(a, b, r);
}

inline double quiet_nan()
{
    const std::uint64_t bits = 0x7FF8000000000000ull;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Slice of thread t in an area, or null for an area of length 0.
template <class T>
inline T *slice(T *base, std::int64_t len, std::int64_t t)
{
    return len > 0 ? base + len * t : nullptr;
}

bool valid_stage(const kvn_mc_stage &s)
{
    if (!s.runner || !s.row_index) return false;
    if (s.result_store_len != s.output_len || s.status_store_len != s.status_len) return false;
    if (s.output_len < 0 || s.status_len < 0 || s.input_len < 0 || s.work_len < 0 ||
        s.n_bindings < 0)
        return false;
    if (s.n_bindings > 0 && !s.bindings) return false;
    if (s.output_len > 0 && !s.result_store) return false;
    if (s.status_len > 0 && !s.status_store) return false;
    if ((s.input_len > 0 && !s.input) || (s.work_len > 0 && !s.work) ||
        (s.output_len > 0 && !s.output) || (s.status_len > 0 && !s.status))
        return false;
    return true;
}

bool valid_desc(const kvn_mc_run_desc *d)
{
    if (!d || !d->stages || !d->rep_failed_stage || !d->rep_status) return false;
    if (d->n_stages < 1 || d->n_reps < 1 || d->n_threads < 1 || d->n_threads > 2147483647)
        return false;
    if (d->timing) {
        if (!d->stage_seconds || !d->stage_calls || !d->stage_errors) return false;
        // The presets write n_threads x n_stages entries; a count that does not fit cannot
        // describe arrays the caller holds.
        std::int64_t entries;
        if (!mul_ok(d->n_threads, d->n_stages, &entries)) return false;
    }
    for (std::int64_t j = 0; j < d->n_stages; ++j)
        if (!valid_stage(d->stages[j])) return false;
    return true;
}

// What a binding does in every replication. Apart from the replication's offset into a
// per-replication external buffer, every rule depends on the records alone, so the plan is
// made once per run (for the first kPlannedBindings bindings) instead of once per stage call.
struct BindingPlan {
    enum Action : std::int8_t { kBroken, kNothing, kFill, kGather } action;
    bool consecutive;       // gather: the columns name one run of source columns
    std::int64_t good;      // gather: columns before the first that is not a source column
    std::int64_t last_row;  // gather: (first_row + n_rows - 1) * src_stride
};

constexpr std::int64_t kPlannedBindings = 128;

// The rules of binding b of stage j, in their order, up to the gather itself.
BindingPlan plan_binding(const kvn_mc_binding &b, const kvn_mc_stage *stages, std::int64_t j)
{
    const BindingPlan broken{BindingPlan::kBroken, false, 0, 0};
    const BindingPlan nothing{BindingPlan::kNothing, false, 0, 0};
    const std::int64_t rows = b.n_rows, ncols = b.n_cols;
    if (rows < 0 || ncols < 0 || b.dst_offset < 0 || b.dst_stride < ncols) return broken;
    if (rows == 0) return nothing;

    // dst_offset + n_cols + dst_stride * (n_rows - 1) <= input_len
    std::int64_t dst_end;
    if (!mul_ok(b.dst_stride, rows - 1, &dst_end) || !add_ok(dst_end, b.dst_offset, &dst_end) ||
        !add_ok(dst_end, ncols, &dst_end) || dst_end > stages[j].input_len)
        return broken;
    if (ncols == 0) return nothing;
    if (b.source == -1) return {BindingPlan::kFill, false, 0, 0};

    if (b.src_offset < 0 || b.src_stride < 1 || b.first_row < 0 || !b.cols) return broken;
    const std::int64_t sstride = b.src_stride;
    const std::int64_t *cols = b.cols;

    // One branch-free pass over the column list: its largest entry (for the source bound),
    // whether any entry is not a column of the source (compared unsigned, so negatives
    // fail too), and whether the entries are consecutive (one run copied per row).
    const std::int64_t c0 = cols[0];
    const std::uint64_t ustride = static_cast<std::uint64_t>(sstride);
    std::int64_t max_col = c0;
    std::uint64_t any_bad = 0, gaps = 0;
    for (std::int64_t c = 0; c < ncols; ++c) {
        const std::int64_t k = cols[c];
        max_col = k > max_col ? k : max_col;
        any_bad |= static_cast<std::uint64_t>(k) >= ustride;
        gaps |= (static_cast<std::uint64_t>(k) - static_cast<std::uint64_t>(c)) ^
                static_cast<std::uint64_t>(c0);
    }
    std::int64_t good = ncols;
    if (any_bad) {
        good = 0;
        while (static_cast<std::uint64_t>(cols[good]) < ustride) ++good;
    }
    // A first column that is not a column of the source fails before anything is read;
    // every rule below would fail the stage with nothing copied as well.
    if (good == 0) return broken;

    std::int64_t last_row;
    if (!add_ok(b.first_row, rows - 1, &last_row) || !mul_ok(last_row, sstride, &last_row))
        return broken;

    std::int64_t last;
    if (b.source >= 0) {
        if (b.source >= j) return broken;
        // src_offset + (first_row + n_rows - 1) * src_stride + largest column < output_len
        if (!add_ok(b.src_offset, last_row, &last) || !add_ok(last, max_col, &last) ||
            last >= stages[b.source].output_len)
            return broken;
    } else {
        if (!b.external || b.external_rep_stride < 0) return broken;
        // The caller vouches for the external buffer's extent, but no buffer reaches an
        // element offset that does not fit in int64 (per replication: see apply_binding).
        if (!b.per_rep && (!add_ok(b.src_offset, last_row, &last) ||
                           !add_ok(last, sstride - 1, &last)))
            return broken;
    }
    return {BindingPlan::kGather, gaps == 0, good, last_row};
}

// Fills thread t's input slice `in` through binding b as planned, for replication rep.
// Returns false when the binding breaks a rule; a column that is not a column of the source
// stops the gather there and leaves the elements copied before it in place.
bool apply_binding(const BindingPlan &plan, const kvn_mc_binding &b, const kvn_mc_stage *stages,
                   std::int64_t t, std::int64_t rep, double *in)
{
    if (plan.action == BindingPlan::kNothing) return true;
    if (plan.action == BindingPlan::kBroken) return false;
    const std::int64_t rows = b.n_rows, ncols = b.n_cols, dstride = b.dst_stride;
    double *dst = in + b.dst_offset;

    if (plan.action == BindingPlan::kFill) {
        const double v = b.fill;
        if (dstride == ncols) {
            std::fill_n(dst, rows * ncols, v);
        } else {
            for (std::int64_t r = 0; r < rows; ++r) std::fill_n(dst + r * dstride, ncols, v);
        }
        return true;
    }

    const std::int64_t sstride = b.src_stride;
    const std::int64_t *cols = b.cols;
    const double *src;
    if (b.source >= 0) {
        const kvn_mc_stage &from = stages[b.source];
        src = from.output + from.output_len * t + b.src_offset;
    } else {
        std::int64_t off = b.src_offset;
        if (b.per_rep) {
            std::int64_t step, last;
            if (!mul_ok(rep, b.external_rep_stride, &step) || !add_ok(off, step, &off) ||
                !add_ok(off, plan.last_row, &last) || !add_ok(last, sstride - 1, &last))
                return false;
        }
        src = b.external + off;
    }

    const double *srow = src + b.first_row * sstride;
    if (plan.good < ncols) {
        for (std::int64_t c = 0; c < plan.good; ++c) dst[c] = srow[cols[c]];
        return false;
    }
    if (plan.consecutive) {
        const double *s0 = srow + cols[0];
        for (std::int64_t r = 0; r < rows; ++r, s0 += sstride) {
            double *d = dst + r * dstride;
            for (std::int64_t c = 0; c < ncols; ++c) d[c] = s0[c];
        }
    } else {
        for (std::int64_t r = 0; r < rows; ++r, srow += sstride) {
            double *d = dst + r * dstride;
            for (std::int64_t c = 0; c < ncols; ++c) d[c] = srow[cols[c]];
        }
    }
    return true;
}

// Per-thread timing accumulators. Adjacent threads' timing rows share cache lines when
// there are few stages, so a thread counts into its own stack copy and adds it to its row
// once, after its last replication; longer rows are far enough apart to be written in place.
constexpr std::int64_t kLocalTimingStages = 32;

struct Timing {
    double *seconds;
    std::int64_t *calls;
    std::int64_t *errors;
};

struct Run {
    const kvn_mc_stage *stages;
    std::int64_t n_stages;
    std::int64_t *rep_failed_stage;
    std::int64_t *rep_status;
    kvn_mc_run_desc *desc;
    const BindingPlan *plans;  // of the first kPlannedBindings bindings, in run order
    bool halt;
    bool timing;
    mutable char fork_token;  // addresses only: the fork and join orderings under ThreadSanitizer
    mutable char join_token;
};

inline void record_failure(const Run &run, std::int64_t rep, std::int64_t j, std::int32_t code)
{
    run.rep_failed_stage[rep] = j;
    run.rep_status[rep] = code;
    if (!run.halt) return;
    kvn_mc_run_desc *d = run.desc;
#pragma omp critical(kvn_mc_halt)
    {
        KVN_HB_ACQUIRE(&d->halted);
        if (d->halted == 0) {
            d->first_error_rep = rep;
            d->first_error_stage = j;
            d->first_error_status = code;
            d->halted = 1;
        }
        KVN_HB_RELEASE(&d->halted);
    }
}

void run_replication(const Run &run, std::int64_t rep, std::int64_t t, const Timing &tm)
{
    std::int64_t slot = 0;  // run-order index of the stage's first binding
    for (std::int64_t j = 0; j < run.n_stages; ++j) {
        const kvn_mc_stage &s = run.stages[j];
        const double start = run.timing ? omp_get_wtime() : 0.0;

        double *in = slice(s.input, s.input_len, t);
        std::int32_t code = 0;
        for (std::int64_t k = 0; k < s.n_bindings; ++k) {
            const kvn_mc_binding &b = s.bindings[k];
            const std::int64_t at = slot + k;
            const BindingPlan plan =
                at < kPlannedBindings ? run.plans[at] : plan_binding(b, run.stages, j);
            if (!apply_binding(plan, b, run.stages, t, rep, in)) {
                code = MC_BAD_LAYOUT;
                break;
            }
        }
        slot += s.n_bindings;
        if (code == 0) {
            double *out = slice(s.output, s.output_len, t);
            std::int64_t *st = slice(s.status, s.status_len, t);
            code = s.runner(rep, in, out, slice(s.work, s.work_len, t), st, s.payload);
            const std::int64_t h = s.row_index[rep];
            if (code == 0 && h >= 0) {
                if (s.result_store_len > 0)
                    std::memcpy(s.result_store + h * s.result_store_len, out,
                                sizeof(double) * s.result_store_len);
                if (s.status_store_len > 0)
                    std::memcpy(s.status_store + h * s.status_store_len, st,
                                sizeof(std::int64_t) * s.status_store_len);
            }
        }
        if (run.timing) {
            tm.seconds[j] += omp_get_wtime() - start;
            tm.calls[j] += 1;
            if (code != 0) tm.errors[j] += 1;
        }
        if (code != 0) {
            record_failure(run, rep, j, code);
            return;
        }
    }
    run.rep_failed_stage[rep] = -1;
    run.rep_status[rep] = 0;
}

bool halted_now(kvn_mc_run_desc *d)
{
    std::int64_t h;
#pragma omp critical(kvn_mc_halt)
    {
        KVN_HB_ACQUIRE(&d->halted);
        h = d->halted;
        KVN_HB_RELEASE(&d->halted);
    }
    return h != 0;
}

void run_thread(const Run &run, std::int64_t n_reps)
{
    KVN_HB_ACQUIRE(&run.fork_token);
    const std::int64_t t = omp_get_thread_num();
    double local_seconds[kLocalTimingStages];
    std::int64_t local_calls[kLocalTimingStages], local_errors[kLocalTimingStages];
    const bool local = run.timing && run.n_stages <= kLocalTimingStages;
    Timing tm{};
    if (run.timing) {
        const std::int64_t row = t * run.n_stages;
        tm = {run.desc->stage_seconds + row, run.desc->stage_calls + row,
              run.desc->stage_errors + row};
    }
    if (local) {
        std::fill_n(local_seconds, run.n_stages, 0.0);
        std::fill_n(local_calls, run.n_stages, 0);
        std::fill_n(local_errors, run.n_stages, 0);
    }
    const Timing acc = local ? Timing{local_seconds, local_calls, local_errors} : tm;

#pragma omp for schedule(static)
    for (std::int64_t rep = 0; rep < n_reps; ++rep) {
        if (run.halt && halted_now(run.desc)) continue;
        run_replication(run, rep, t, acc);
    }

    if (local) {
        for (std::int64_t j = 0; j < run.n_stages; ++j) {
            tm.seconds[j] += local_seconds[j];
            tm.calls[j] += local_calls[j];
            tm.errors[j] += local_errors[j];
        }
    }
    KVN_HB_RELEASE(&run.join_token);
}

// Store rows of replications that failed or never ran: NaN results, MC_NOT_RUN statuses,
// including rows that the earlier stages of a failed replication had stored.
void mark_unfinished(const kvn_mc_run_desc *d)
{
    const double nan = quiet_nan();
    for (std::int64_t rep = 0; rep < d->n_reps; ++rep) {
        if (d->rep_failed_stage[rep] == -1) continue;
        for (std::int64_t j = 0; j < d->n_stages; ++j) {
            const kvn_mc_stage &s = d->stages[j];
            const std::int64_t h = s.row_index[rep];
            if (h < 0) continue;
            std::fill_n(s.result_store + h * s.result_store_len, s.result_store_len, nan);
            std::fill_n(s.status_store + h * s.status_store_len, s.status_store_len, MC_NOT_RUN);
        }
    }
}

}  // namespace

extern "C" {

int32_t kvn_mc_run(kvn_mc_run_desc *desc)
{
    if (!valid_desc(desc)) return MC_BAD_LAYOUT;

    desc->halted = 0;
    desc->first_error_rep = -1;
    desc->first_error_stage = -1;
    desc->first_error_status = 0;
    std::fill_n(desc->rep_failed_stage, desc->n_reps, MC_NOT_RUN);
    std::fill_n(desc->rep_status, desc->n_reps, MC_NOT_RUN);
    if (desc->timing) {
        const std::int64_t entries = desc->n_threads * desc->n_stages;
        std::fill_n(desc->stage_seconds, entries, 0.0);
        std::fill_n(desc->stage_calls, entries, 0);
        std::fill_n(desc->stage_errors, entries, 0);
    }

    BindingPlan plans[kPlannedBindings];
    for (std::int64_t j = 0, at = 0; j < desc->n_stages && at < kPlannedBindings; ++j) {
        const kvn_mc_stage &s = desc->stages[j];
        for (std::int64_t k = 0; k < s.n_bindings && at < kPlannedBindings; ++k, ++at)
            plans[at] = plan_binding(s.bindings[k], desc->stages, j);
    }

    const Run run{desc->stages,     desc->n_stages, desc->rep_failed_stage,
                  desc->rep_status, desc, plans, desc->halt_on_error != 0,
                  desc->timing != 0, 0, 0};
    const std::int64_t n_reps = desc->n_reps;
    // Threads beyond the replication count would get no replication under the static
    // schedule, and the OpenMP runtime ends the process when it cannot create a thread it
    // was asked for; the cap changes neither the distribution nor any result.
    const std::int64_t n_threads = std::min(desc->n_threads, n_reps);
    KVN_HB_RELEASE(&run.fork_token);
#pragma omp parallel num_threads(static_cast<int>(n_threads))
    run_thread(run, n_reps);
    KVN_HB_ACQUIRE(&run.join_token);

    mark_unfinished(desc);
    return halted_now(desc) ? MC_HALTED : 0;
}

}  // extern "C"
