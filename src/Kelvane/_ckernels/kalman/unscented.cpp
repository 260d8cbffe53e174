// The unscented Kalman filter: its scratch sizer and the exported hot loop over the inline core.
#include "kalman/unscented.hpp"

#include "kelvane/kalman.h"

extern "C" {

kvn_arena_req ukf_arena_size(int64_t n_state, int64_t n_ctrl, int64_t n_exog, int64_t n_obs)
{
    return kvn_arena_req{kvn::ukf::layout(nullptr, n_state, n_ctrl, n_exog, n_obs, nullptr), 0};
}

int32_t ukf_hot_loop(const ukf_inputs *inp, double *arena, const ukf_outputs *out)
{
    return kvn::ukf::hot_loop(inp, arena, out);
}

}  // extern "C"
