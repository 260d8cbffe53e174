// Stage runners that bring data into a pipeline, simulate a solved model and filter a sample.
//
// Each stage's packed input and output are described once, by a layout of block offsets: the
// length functions return its end and the runners and their twins carve their blocks from it,
// so the two cannot drift apart. Offsets use wrapping arithmetic, as every sizer does: the
// length functions take unvalidated dimensions and must not trap on absurd ones.
#include "kelvane/mc_stages.h"
#include "kelvane/solution.h"

#include <cstdint>
#include <cstring>

#include "_common/arena.hpp"

namespace {

using kvn::wadd;
using kvn::wmul;

// Appends blocks one after another and records where each starts.
struct Packer {
    // Running offset, counted in doubles, where the next block will start; a fresh Packer puts its
    // first block at 0.
    std::int64_t at = 0;
    // Returns the current offset and then moves it forward by len. For example, take(4) followed
    // by take(3) returns 0 and then 4, leaving at equal to 7, which is the total length so far.
    std::int64_t take(std::int64_t len)
    {
        const std::int64_t start = at;
        at = wadd(at, len);
        return start;
    }
};

// The status slot is optional: a null pointer skips the write, and the runners still report their
// status through their return value.
inline void put_status(std::int64_t *status_out, std::int32_t status)
{
    if (status_out) status_out[0] = status;
}

// With per_rep set, replication rep reads its own slice of src, starting rep*len doubles in;
// without it, every replication copies the same first len doubles. For example, len 3 and rep 2
// copy src[6..8]. A len below 1 copies nothing and leaves dst untouched.
inline void copy_block(const double *src, std::int64_t len, bool per_rep, std::int64_t rep,
                       double *dst)
{
    if (len < 1) return;
    std::memcpy(dst, src + (per_rep ? rep * len : 0), static_cast<std::size_t>(len) * sizeof(double));
}

// ---- simulation -----------------------------------------------------------------------------

struct Order1Layout {
    // Each field is an offset in doubles into the packed input of a first-order simulation, and
    // end is the total size. The work block sits last, so the simulator's scratch follows all the
    // model data.
    std::int64_t A, B, mean, x0, eps, params, work, end;
};

// For example, n=2, k=1, T=3 and n_params=0 give A at 0 (4 doubles), B at 4 (2), mean at 6, x0 at
// 8, eps at 10 (3), and params and work both at 13. end is then 13 plus the simulator's arena size
// for n.
Order1Layout order1_layout(std::int64_t n, std::int64_t k, std::int64_t T, std::int64_t n_params)
{
    Packer p;
    Order1Layout o{};
    o.A = p.take(wmul(n, n));
    o.B = p.take(wmul(n, k));
    o.mean = p.take(n);
    o.x0 = p.take(n);
    o.eps = p.take(wmul(T, k));
    o.params = p.take(n_params);
    o.work = p.take(kvn_simulate_linear_states_arena_size(n).f64);
    o.end = p.at;
    return o;
}

// Offsets into the packed input of the pruned second-order simulation. The coefficient blocks come
// first, followed by mean, x0, eps, params and the simulator's work area.
struct Order2Layout {
    std::int64_t hx, gx, bu, hxx, gxx, hxu, gxu, huu, guu, hss, gss, mean, x0, eps, params,
        work, end;
};

// X, Y and Z are the counts of states, controls and exogenous shocks. V = X+Y variables is used
// for bu and mean, and the cubic blocks are sized as products of these counts, for example hxx as
// X*X*X.
Order2Layout order2_layout(std::int64_t X, std::int64_t Y, std::int64_t Z, std::int64_t T,
                           std::int64_t n_params)
{
    const std::int64_t V = wadd(X, Y), XX = wmul(X, X), XZ = wmul(X, Z), ZZ = wmul(Z, Z);
    Packer p;
    Order2Layout o{};
    o.hx = p.take(XX);
    o.gx = p.take(wmul(Y, X));
    o.bu = p.take(wmul(V, Z));
    o.hxx = p.take(wmul(X, XX));
    o.gxx = p.take(wmul(Y, XX));
    o.hxu = p.take(wmul(X, XZ));
    o.gxu = p.take(wmul(Y, XZ));
    o.huu = p.take(wmul(X, ZZ));
    o.guu = p.take(wmul(Y, ZZ));
    o.hss = p.take(X);
    o.gss = p.take(Y);
    o.mean = p.take(V);
    o.x0 = p.take(X);
    o.eps = p.take(wmul(T, Z));
    o.params = p.take(n_params);
    // The work block is sized by the simulator itself from X and Z, so it grows with that
    // routine's own needs.
    o.work = p.take(kvn_simulate_second_order_pruned_arena_size(X, Z).f64);
    o.end = p.at;
    return o;
}

// Observation row t = meas(variable row t); the rows follow the T variable rows.
inline void observe(kf_vector_fn meas, const double *vars, std::int64_t width,
                    const double *params, std::int64_t T, std::int64_t m, double *out)
{
    // With no periods or no observables there is nothing to write, and the callback is never
    // invoked.
    if (T < 1 || m < 1) return;
    // Observations start right after the T*width variable values in out. For example, T=3 and
    // width 2 put the observations at out+6, with row t at out+6+t*m.
    double *obs = out + T * width;
    for (std::int64_t t = 0; t < T; ++t) meas(vars + t * width, params, obs + t * m);
}

// ---- filters --------------------------------------------------------------------------------

struct LinearInLayout {
    // Offsets into the packed input of the linear filter; end is its total length in doubles.
    std::int64_t A, B, C, d, Q, R, y, x0, P0, end;
};

LinearInLayout linear_in_layout(std::int64_t n, std::int64_t m, std::int64_t k, std::int64_t T)
{
    Packer p;
    LinearInLayout o{};
    o.A = p.take(wmul(n, n));
    o.B = p.take(wmul(n, k));
    o.C = p.take(wmul(m, n));
    o.d = p.take(m);
    o.Q = p.take(wmul(k, k));
    o.R = p.take(wmul(m, m));
    o.y = p.take(wmul(T, m));
    o.x0 = p.take(n);
    o.P0 = p.take(wmul(n, n));
    o.end = p.at;
    return o;
}

struct ExtendedInLayout {
    // Same order as the linear input except that C and d are replaced by params, because the
    // extended filter receives its measurement through callbacks.
    std::int64_t A, B, params, Q, R, y, x0, P0, end;
};

ExtendedInLayout extended_in_layout(std::int64_t n, std::int64_t m, std::int64_t k,
                                    std::int64_t T, std::int64_t n_params)
{
    Packer p;
    ExtendedInLayout o{};
    o.A = p.take(wmul(n, n));
    o.B = p.take(wmul(n, k));
    o.params = p.take(n_params);
    o.Q = p.take(wmul(k, k));
    o.R = p.take(wmul(m, m));
    o.y = p.take(wmul(T, m));
    o.x0 = p.take(n);
    o.P0 = p.take(wmul(n, n));
    o.end = p.at;
    return o;
}

// Output of the linear and extended filter stages; eps_hat takes no room without shocks.
struct FilterOutLayout {
    // Each history block holds T periods. Per period the P blocks hold n*n values and S holds m*m;
    // loglik is a single double.
    std::int64_t x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov, std_innov, S, eps_hat,
        loglik, end;
};

FilterOutLayout filter_out_layout(std::int64_t n, std::int64_t m, std::int64_t k, std::int64_t T,
                                  bool shocks)
{
    const std::int64_t Tn = wmul(T, n), Tnn = wmul(Tn, n), Tm = wmul(T, m);
    Packer p;
    FilterOutLayout o{};
    o.x_pred = p.take(Tn);
    o.x_filt = p.take(Tn);
    o.P_pred = p.take(Tnn);
    o.P_filt = p.take(Tnn);
    o.y_pred = p.take(Tm);
    o.y_filt = p.take(Tm);
    o.innov = p.take(Tm);
    o.std_innov = p.take(Tm);
    o.S = p.take(wmul(Tm, m));
    // For example, n=m=k=1 and T=2 without shocks put S at 16 and both eps_hat and loglik at 18,
    // giving end 19. With shocks, eps_hat takes 18..19, loglik moves to 20 and end becomes 21.
    o.eps_hat = p.take(shocks ? wmul(T, k) : 0);
    o.loglik = p.take(1);
    o.end = p.at;
    return o;
}

// Turns the offsets into pointers into out. Without shocks, eps_hat's offset equals loglik's, so
// the pointer is set to null rather than aliasing the loglik slot.
kf_outputs filter_outputs(double *out, const FilterOutLayout &o, bool shocks)
{
    kf_outputs r;
    r.x_pred = out + o.x_pred;
    r.x_filt = out + o.x_filt;
    r.P_pred = out + o.P_pred;
    r.P_filt = out + o.P_filt;
    r.y_pred = out + o.y_pred;
    r.y_filt = out + o.y_filt;
    r.innov = out + o.innov;
    r.std_innov = out + o.std_innov;
    r.S = out + o.S;
    r.eps_hat = shocks ? out + o.eps_hat : nullptr;
    r.loglik = out + o.loglik;
    return r;
}

struct UnscentedInLayout {
    // Offsets into the packed input of the unscented filter, which takes second-order coefficients
    // like the order-2 simulation plus the steady state, Q, R and the observations.
    std::int64_t hx, gx, bu, hxx, gxx, hxu, gxu, huu, guu, hss, gss, steady_state, params, Q,
        R, obs, z0, P0, end;
};

UnscentedInLayout unscented_in_layout(std::int64_t n, std::int64_t nc, std::int64_t ne,
                                      std::int64_t m, std::int64_t T, std::int64_t n_params)
{
    const std::int64_t nn = wmul(n, n), nne = wmul(n, ne), nene = wmul(ne, ne);
    Packer p;
    UnscentedInLayout o{};
    o.hx = p.take(nn);
    o.gx = p.take(wmul(nc, n));
    o.bu = p.take(wmul(wadd(n, nc), ne));
    o.hxx = p.take(wmul(n, nn));
    o.gxx = p.take(wmul(nc, nn));
    o.hxu = p.take(wmul(n, nne));
    o.gxu = p.take(wmul(nc, nne));
    o.huu = p.take(wmul(n, nene));
    o.guu = p.take(wmul(nc, nene));
    o.hss = p.take(n);
    o.gss = p.take(nc);
    o.steady_state = p.take(wadd(n, nc));
    o.params = p.take(n_params);
    o.Q = p.take(nene);
    o.R = p.take(wmul(m, m));
    o.obs = p.take(wmul(T, m));
    // z0 holds 2*n values and P0 holds 4*n*n values, a square matrix of side 2n, so their size
    // depends only on the state count.
    o.z0 = p.take(wmul(2, n));
    o.P0 = p.take(wmul(4, nn));
    o.end = p.at;
    return o;
}

struct UnscentedOutLayout {
    // Unlike the linear and extended output, loglik here sits between S and the four T*n blocks
    // x1/x2 pred/filt rather than at the end.
    std::int64_t x_pred, x_filt, P_pred, P_filt, y_pred, y_filt, innov, std_innov, S, loglik,
        x1_pred, x2_pred, x1_filt, x2_filt, end;
};

UnscentedOutLayout unscented_out_layout(std::int64_t n, std::int64_t nc, std::int64_t m,
                                        std::int64_t T)
{
    // Tv covers T rows of all n+nc variables; TP covers T covariance matrices of side 2n.
    const std::int64_t Tv = wmul(T, wadd(n, nc)), TP = wmul(T, wmul(4, wmul(n, n)));
    const std::int64_t Tm = wmul(T, m), Tn = wmul(T, n);
    Packer p;
    UnscentedOutLayout o{};
    o.x_pred = p.take(Tv);
    o.x_filt = p.take(Tv);
    o.P_pred = p.take(TP);
    o.P_filt = p.take(TP);
    o.y_pred = p.take(Tm);
    o.y_filt = p.take(Tm);
    o.innov = p.take(Tm);
    o.std_innov = p.take(Tm);
    o.S = p.take(wmul(Tm, m));
    o.loglik = p.take(1);
    o.x1_pred = p.take(Tn);
    o.x2_pred = p.take(Tn);
    o.x1_filt = p.take(Tn);
    o.x2_filt = p.take(Tn);
    o.end = p.at;
    return o;
}

}  // namespace

extern "C" {

// ---- data -----------------------------------------------------------------------------------

void kvn_add_payload_step(const double *data, std::int64_t len, std::int32_t per_rep,
                          std::int64_t rep, double *dst)
{
    // Thin wrapper that turns the C flag into a bool for copy_block.
    copy_block(data, len, per_rep != 0, rep, dst);
}

// Copies two blocks, a and b, for the same replication; each has its own length and its own
// per-replication flag.
void kvn_raw_model_data_step(const double *a, std::int64_t a_len, std::int32_t a_per_rep,
                             double *dst_a, const double *b, std::int64_t b_len,
                             std::int32_t b_per_rep, std::int64_t rep, double *dst_b)
{
    copy_block(a, a_len, a_per_rep != 0, rep, dst_a);
    copy_block(b, b_len, b_per_rep != 0, rep, dst_b);
}

std::int32_t kvn_mc_payload_runner(std::int64_t rep, double *input, double *output, double *work,
                                   std::int64_t *status_out, const void *payload)
{
    // This runner reads no input and uses no work memory: it copies the payload's block into
    // output and always reports status 0.
    const auto &p = *static_cast<const kvn_mc_copy_payload *>(payload);
    kvn_add_payload_step(p.data, p.len, p.per_rep, rep, output);
    put_status(status_out, 0);
    return 0;
}

std::int32_t kvn_mc_raw_model_data_runner(std::int64_t rep, double *input, double *output,
                                          double *work, std::int64_t *status_out,
                                          const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_raw_model_data_payload *>(payload);
    // b is packed directly after a in output. For example, a_len 5 puts b at output+5; when a_len
    // is 0 or less, b starts at output itself.
    kvn_raw_model_data_step(p.a, p.a_len, p.a_per_rep, output, p.b, p.b_len, p.b_per_rep, rep,
                            p.a_len > 0 ? output + p.a_len : output);
    put_status(status_out, 0);
    return 0;
}

// ---- simulation -----------------------------------------------------------------------------

std::int64_t kvn_simulate_order1_arena_size(std::int64_t n, std::int64_t k, std::int64_t T,
                                            std::int64_t n_params)
{
    // Both the sizer and the step build the same layout from the same dimensions, so the offsets
    // they use always agree.
    return order1_layout(n, k, T, n_params).end;
}

std::int64_t kvn_simulate_order2_arena_size(std::int64_t n_state, std::int64_t n_var,
                                            std::int64_t n_exog, std::int64_t T,
                                            std::int64_t n_params)
{
    // n_ctrl = n_var - n_state, wrapped like the rest (negating INT64_MIN would overflow).
    return order2_layout(n_state, wadd(n_var, wmul(n_state, -1)), n_exog, T, n_params).end;
}

// The simulator writes T state rows of width n to the start of out; the observations are then
// appended after them.
void kvn_simulate_order1_step(double *in, kf_vector_fn meas, std::int64_t T, std::int64_t n,
                              std::int64_t k, std::int64_t n_params, std::int64_t m, double *out)
{
    const Order1Layout o = order1_layout(n, k, T, n_params);
    kvn_simulate_linear_states(in + o.A, in + o.B, in + o.x0, in + o.eps, in + o.mean, out,
                               in + o.work, T, n, k);
    // observe reads the states just written into out and writes the observations further on in the
    // same buffer, taking params from the packed input.
    observe(meas, out, n, in + o.params, T, m, out);
}

void kvn_simulate_order2_step(double *in, kf_vector_fn meas, std::int64_t T,
                              std::int64_t n_state, std::int64_t n_ctrl, std::int64_t n_exog,
                              std::int64_t n_params, std::int64_t m, double *out)
{
    const Order2Layout o = order2_layout(n_state, n_ctrl, n_exog, T, n_params);
    kvn_simulate_second_order_pruned(in + o.hx, in + o.gx, in + o.bu, in + o.hxx, in + o.gxx,
                                     in + o.hxu, in + o.gxu, in + o.huu, in + o.guu, in + o.hss,
                                     in + o.gss, in + o.x0, in + o.eps, in + o.mean, out,
                                     in + o.work, T, n_state, n_ctrl, n_exog);
    // Each variable row is n_state+n_ctrl wide, so the observations start at
    // out+T*(n_state+n_ctrl).
    observe(meas, out, n_state + n_ctrl, in + o.params, T, m, out);
}

std::int32_t kvn_mc_simulate_order1_runner(std::int64_t rep, double *input, double *output,
                                           double *work, std::int64_t *status_out,
                                           const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_simulate_order1_payload *>(payload);
    // When a shock spec is present, the draws for this rep overwrite the eps block of the input
    // before the simulation runs. The eps offset is recomputed from the same layout the step uses,
    // and the draw's scratch lives at p.scratch_offset inside the same input buffer. When no spec
    // is given, the eps block already held in input is used as it stands.
    if (p.shocks)
        kvn_mc_shock_draw(p.shocks, rep, input + p.scratch_offset,
                          input + order1_layout(p.n, p.k, p.T, p.n_params).eps);
    // The work pointer is unused: all scratch space comes from the input's work block.
    kvn_simulate_order1_step(input, p.meas, p.T, p.n, p.k, p.n_params, p.m, output);
    put_status(status_out, 0);
    return 0;
}

std::int32_t kvn_mc_simulate_order2_runner(std::int64_t rep, double *input, double *output,
                                           double *work, std::int64_t *status_out,
                                           const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_simulate_order2_payload *>(payload);
    // The same per-rep shock draw as the order-1 runner, aimed at the order-2 layout's eps block.
    if (p.shocks)
        kvn_mc_shock_draw(p.shocks, rep, input + p.scratch_offset,
                          input + order2_layout(p.n_state, p.n_ctrl, p.n_exog, p.T, p.n_params).eps);
    kvn_simulate_order2_step(input, p.meas, p.T, p.n_state, p.n_ctrl, p.n_exog, p.n_params, p.m,
                             output);
    put_status(status_out, 0);
    return 0;
}

// ---- filters --------------------------------------------------------------------------------

std::int64_t kvn_filter_linear_input_arena_size(std::int64_t n, std::int64_t m, std::int64_t k,
                                                std::int64_t T)
{
    return linear_in_layout(n, m, k, T).end;
}

std::int64_t kvn_filter_extended_input_arena_size(std::int64_t n, std::int64_t m, std::int64_t k,
                                                  std::int64_t T, std::int64_t n_params)
{
    return extended_in_layout(n, m, k, T, n_params).end;
}

std::int64_t kvn_filter_unscented_input_arena_size(std::int64_t n_state, std::int64_t n_ctrl,
                                                   std::int64_t n_exog, std::int64_t n_obs,
                                                   std::int64_t T, std::int64_t n_params)
{
    return unscented_in_layout(n_state, n_ctrl, n_exog, n_obs, T, n_params).end;
}

std::int64_t kvn_filter_linear_output_arena_size(std::int64_t n, std::int64_t m, std::int64_t k,
                                                 std::int64_t T, std::int32_t return_shocks)
{
    // The linear and extended filters share one output layout, so these two sizers return the same
    // value for the same arguments.
    return filter_out_layout(n, m, k, T, return_shocks != 0).end;
}

std::int64_t kvn_filter_extended_output_arena_size(std::int64_t n, std::int64_t m,
                                                   std::int64_t k, std::int64_t T,
                                                   std::int32_t return_shocks)
{
    return filter_out_layout(n, m, k, T, return_shocks != 0).end;
}

std::int64_t kvn_filter_unscented_output_arena_size(std::int64_t n_state, std::int64_t n_ctrl,
                                                    std::int64_t n_obs, std::int64_t T)
{
    return unscented_out_layout(n_state, n_ctrl, n_obs, T).end;
}

std::int32_t kvn_filter_linear_step(const double *in, double *arena, std::int64_t T,
                                    std::int64_t n, std::int64_t m, std::int64_t k,
                                    std::int32_t symmetrize, std::int32_t joseph_cov,
                                    double jitter, std::int32_t return_shocks, double *out)
{
    // Pointers are carved from the same layout that kvn_filter_linear_input_arena_size measures,
    // so a buffer sized by that function fits them exactly.
    const LinearInLayout o = linear_in_layout(n, m, k, T);
    kf_inputs inp;
    inp.n = n;
    inp.m = m;
    inp.k = k;
    inp.T = T;
    inp.A = in + o.A;
    inp.B = in + o.B;
    inp.C = in + o.C;
    inp.d = in + o.d;
    inp.Q = in + o.Q;
    inp.R = in + o.R;
    inp.y = in + o.y;
    inp.x0 = in + o.x0;
    inp.P0 = in + o.P0;
    inp.symmetrize = symmetrize;
    inp.joseph_cov = joseph_cov;
    inp.jitter = jitter;
    inp.return_shocks = return_shocks;
    // Histories are always stored, matching the output layout, which reserves room for all T
    // periods of every block.
    inp.store_history = 1;
    const bool shocks = return_shocks != 0;
    // The shocks flag is passed both to the layout and to the pointer builder, so eps_hat's room
    // and its pointer agree.
    const kf_outputs res = filter_outputs(out, filter_out_layout(n, m, k, T, shocks), shocks);
    return kf_hot_loop(&inp, arena, &res);
}

std::int32_t kvn_filter_extended_step(const double *in, double *arena, kf_vector_fn meas,
                                      kf_vector_fn jac, std::int64_t T, std::int64_t n,
                                      std::int64_t m, std::int64_t k, std::int64_t n_params,
                                      std::int32_t symmetrize, std::int32_t joseph_cov,
                                      double jitter, std::int32_t return_shocks, double *out)
{
    const ExtendedInLayout o = extended_in_layout(n, m, k, T, n_params);
    ekf_inputs inp;
    inp.meas = meas;
    inp.jac = jac;
    inp.A = in + o.A;
    inp.B = in + o.B;
    inp.params = in + o.params;
    inp.Q = in + o.Q;
    inp.R = in + o.R;
    inp.y = in + o.y;
    inp.x0 = in + o.x0;
    inp.P0 = in + o.P0;
    inp.T = T;
    inp.n = n;
    inp.m = m;
    inp.k = k;
    inp.n_params = n_params;
    inp.jitter = jitter;
    inp.symmetrize = symmetrize;
    inp.joseph_cov = joseph_cov;
    // y_filt is requested every time because the shared output layout always reserves that block.
    inp.compute_y_filt = 1;
    inp.return_shocks = return_shocks;
    inp.store_history = 1;
    const bool shocks = return_shocks != 0;
    const kf_outputs res = filter_outputs(out, filter_out_layout(n, m, k, T, shocks), shocks);
    return ekf_hot_loop(&inp, arena, &res);
}

std::int32_t kvn_filter_unscented_step(const double *in, double *arena, kf_vector_fn meas,
                                       std::int64_t T, std::int64_t n_state, std::int64_t n_ctrl,
                                       std::int64_t n_exog, std::int64_t n_obs,
                                       std::int64_t n_params, double alpha, double beta,
                                       double kappa, std::int32_t symmetrize, double jitter,
                                       double *out)
{
    const UnscentedInLayout o = unscented_in_layout(n_state, n_ctrl, n_exog, n_obs, T, n_params);
    ukf_inputs inp;
    inp.meas = meas;
    inp.hx = in + o.hx;
    inp.gx = in + o.gx;
    inp.bu = in + o.bu;
    inp.hxx = in + o.hxx;
    inp.gxx = in + o.gxx;
    inp.hxu = in + o.hxu;
    inp.gxu = in + o.gxu;
    inp.huu = in + o.huu;
    inp.guu = in + o.guu;
    inp.hss = in + o.hss;
    inp.gss = in + o.gss;
    inp.steady_state = in + o.steady_state;
    inp.params = in + o.params;
    inp.Q = in + o.Q;
    inp.R = in + o.R;
    inp.obs = in + o.obs;
    inp.z0 = in + o.z0;
    inp.P0 = in + o.P0;
    inp.T = T;
    inp.n_state = n_state;
    inp.n_ctrl = n_ctrl;
    inp.n_exog = n_exog;
    inp.n_obs = n_obs;
    inp.n_params = n_params;
    inp.alpha = alpha;
    inp.beta = beta;
    inp.kappa = kappa;
    inp.jitter = jitter;
    inp.symmetrize = symmetrize;
    inp.store_history = 1;
    // The output layout is built from the same counts as the matching output sizer, so out must
    // hold kvn_filter_unscented_output_arena_size doubles.
    const UnscentedOutLayout w = unscented_out_layout(n_state, n_ctrl, n_obs, T);
    ukf_outputs res;
    res.x1_pred = out + w.x1_pred;
    res.x2_pred = out + w.x2_pred;
    res.x1_filt = out + w.x1_filt;
    res.x2_filt = out + w.x2_filt;
    res.x_pred = out + w.x_pred;
    res.x_filt = out + w.x_filt;
    res.P_pred = out + w.P_pred;
    res.P_filt = out + w.P_filt;
    res.y_pred = out + w.y_pred;
    res.y_filt = out + w.y_filt;
    res.innov = out + w.innov;
    res.std_innov = out + w.std_innov;
    res.S = out + w.S;
    res.loglik = out + w.loglik;
    return ukf_hot_loop(&inp, arena, &res);
}

std::int32_t kvn_mc_filter_linear_runner(std::int64_t rep, double *input, double *output,
                                         double *work, std::int64_t *status_out,
                                         const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_filter_linear_payload *>(payload);
    // The filter's arena begins right after the packed inputs in the same input buffer, so input
    // has to be sized for both parts.
    const std::int32_t status = kvn_filter_linear_step(
        input, input + kvn_filter_linear_input_arena_size(p.n, p.m, p.k, p.T), p.T, p.n, p.m,
        p.k, p.symmetrize, p.joseph_cov, p.jitter, p.return_shocks, output);
    // A nonzero status from the filter loop is both stored and returned, letting callers that pass
    // no status slot still see it.
    put_status(status_out, status);
    return status;
}

std::int32_t kvn_mc_filter_extended_runner(std::int64_t rep, double *input, double *output,
                                           double *work, std::int64_t *status_out,
                                           const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_filter_extended_payload *>(payload);
    const std::int32_t status = kvn_filter_extended_step(
        input, input + kvn_filter_extended_input_arena_size(p.n, p.m, p.k, p.T, p.n_params),
        p.meas, p.jac, p.T, p.n, p.m, p.k, p.n_params, p.symmetrize, p.joseph_cov, p.jitter,
        p.return_shocks, output);
    put_status(status_out, status);
    return status;
}

std::int32_t kvn_mc_filter_unscented_runner(std::int64_t rep, double *input, double *output,
                                            double *work, std::int64_t *status_out,
                                            const void *payload)
{
    const auto &p = *static_cast<const kvn_mc_filter_unscented_payload *>(payload);
    // The packed length is computed once and used to place the arena just past the inputs.
    const std::int64_t packed = kvn_filter_unscented_input_arena_size(
        p.n_state, p.n_ctrl, p.n_exog, p.n_obs, p.T, p.n_params);
    const std::int32_t status = kvn_filter_unscented_step(
        input, input + packed, p.meas, p.T, p.n_state, p.n_ctrl, p.n_exog, p.n_obs, p.n_params,
        p.alpha, p.beta, p.kappa, p.symmetrize, p.jitter, output);
    put_status(status_out, status);
    return status;
}

}  // extern "C"
