# Sets OUT to TRUE when both the compiler and the machine running the build support AVX-512F
# (the core's product then has an 8-lane copy, _common/gemm_avx512.cpp); otherwise FALSE.
function(kvn_detect_hardware_avx512 OUT)
  set(${OUT} FALSE PARENT_SCOPE)
  if(CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/kvn_avx512_probe.c)
  file(WRITE ${src} [=[
    #include <immintrin.h>
    int main(void) {
      __builtin_cpu_init();
      if (!__builtin_cpu_supports("avx512f")) return 1;
      volatile double x = 1.0;
      __m512d v = _mm512_fmadd_pd(_mm512_set1_pd(x), _mm512_set1_pd(x), _mm512_setzero_pd());
      return _mm512_reduce_add_pd(v) == 8.0 ? 0 : 1;
    }]=])
  try_run(run_result compile_ok ${CMAKE_BINARY_DIR}/kvn_avx512_probe ${src}
          COMPILE_DEFINITIONS -mavx512f -mfma)
  if(compile_ok AND run_result EQUAL 0)
    set(${OUT} TRUE PARENT_SCOPE)
  endif()
endfunction()
