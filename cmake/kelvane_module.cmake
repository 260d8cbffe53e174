# kvn_add_kernel_family(NAME SOURCES...): one kernel family as a static library.
function(kvn_add_kernel_family name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${KVN_INCLUDE_DIR} ${KVN_SRC})
  target_compile_definitions(${name} PRIVATE KVN_BUILDING_LIBRARY)
  # The modules that carry the whole library link every family recorded here.
  set_property(GLOBAL APPEND PROPERTY KVN_KERNEL_FAMILIES ${name})
endfunction()

# kvn_add_module(NAME DESTINATION SOURCES... FAMILIES fam...): one extension module.
# The families are linked whole so that every kernel they hold is carried and exported,
# whether or not the module's own functions call it.
function(kvn_add_module name)
  cmake_parse_arguments(M "OPENMP" "DESTINATION" "SOURCES;FAMILIES" ${ARGN})
  python_add_library(${name} MODULE WITH_SOABI ${M_SOURCES} ${KVN_SRC}/_common/pyframe.cpp)
  target_include_directories(${name} PRIVATE ${KVN_INCLUDE_DIR} ${KVN_SRC})
  # The frame reads exact ndarrays' own fields (no NumPy C-API table is imported).
  target_include_directories(${name} PRIVATE ${Python_NumPy_INCLUDE_DIRS})
  foreach(fam IN LISTS M_FAMILIES)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${fam}>")
  endforeach()
  if(M_OPENMP)
    target_link_libraries(${name} PRIVATE OpenMP::OpenMP_CXX)
  endif()
  if(KVN_COMPILED_PY_VERSION)
    string(REPLACE "." ";" ver "${KVN_COMPILED_PY_VERSION}")
    list(GET ver 0 major)
    list(GET ver 1 minor)
    target_compile_definitions(${name} PRIVATE KVN_COMPILED_PY_MAJOR=${major}
                                               KVN_COMPILED_PY_MINOR=${minor})
  endif()
  # Calls between kernels bind inside the module instead of through the PLT.
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic)
  install(TARGETS ${name} LIBRARY DESTINATION ${M_DESTINATION})
endfunction()
