/* Linkage, the scratch-size pair and the status convention shared by every kernel family. */
#ifndef KELVANE_API_H
#define KELVANE_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KVN_EXTERN_C_BEGIN extern "C" {
#define KVN_EXTERN_C_END }
#else
#define KVN_EXTERN_C_BEGIN
#define KVN_EXTERN_C_END
#endif

/* Exported kernels keep default visibility; everything else in a module is hidden. */
#define KVN_API __attribute__((visibility("default")))

/* Compile-time layout checks for the records. Outside callers fill them by address, so a
 * drifted field is a silent corruption, not a compile error, unless it is caught here. */
#ifndef KVN_STATIC_ASSERT
#if defined(__cplusplus)
#define KVN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KVN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else /* C99: a negative array size stops the compilation */
#define KVN_STATIC_ASSERT_CAT2(a, b) a##b
#define KVN_STATIC_ASSERT_CAT(a, b) KVN_STATIC_ASSERT_CAT2(a, b)
#if defined(__COUNTER__) /* unique across headers, where __LINE__ may repeat */
#define KVN_STATIC_ASSERT_ID __COUNTER__
#else
#define KVN_STATIC_ASSERT_ID __LINE__
#endif
#define KVN_STATIC_ASSERT(cond, msg) \
    typedef char KVN_STATIC_ASSERT_CAT(kvn_static_assert_, KVN_STATIC_ASSERT_ID)[(cond) ? 1 : -1]
#endif
#endif

KVN_EXTERN_C_BEGIN

/* Scratch requirement returned by value from every `*_arena_size` companion: the number of
 * float64 slots and the number of int64 slots a call needs (the second is 0 for most). */
typedef struct kvn_arena_req {
    int64_t f64;
    int64_t i64;
} kvn_arena_req;

/* Status codes: 0 is success, failures are negative and grouped by hundreds per family
 * (-1xx linear algebra, -10xx diagnostics, -11xx filters, -12xx Monte Carlo). */

KVN_EXTERN_C_END

#endif
