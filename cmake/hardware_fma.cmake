# Sets OUT to the flags that turn std::fma into one instruction, when both the compiler
# and the machine running the build support them; otherwise to an empty list.
function(kvn_detect_hardware_fma OUT)
  set(${OUT} "" PARENT_SCOPE)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    set(flags -mfma -mavx2)
    set(probe [=[
      int main(void) {
        __builtin_cpu_init();
        return (__builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2")) ? 0 : 1;
      }]=])
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(${OUT} "" PARENT_SCOPE)   # FMA is part of the base instruction set
    return()
  else()
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/kvn_fma_probe.c)
  file(WRITE ${src} "${probe}")
  try_run(run_result compile_ok ${CMAKE_BINARY_DIR}/kvn_fma_probe ${src}
          COMPILE_DEFINITIONS ${flags})
  if(compile_ok AND run_result EQUAL 0)
    set(${OUT} ${flags} PARENT_SCOPE)
  endif()
endfunction()
