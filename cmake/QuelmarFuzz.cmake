# Fuzz targets: tests/fuzz/<sub>_<what>_fuzz.cc becomes the executable <sub>_<what>_fuzz linked with
# qm_<sub> only, so each stays cheap to build.
#
# Two uses:
# - With QUELMAR_BUILD_FUZZ, in a build directory of its own (scripts/fuzz makes build/fuzz): every
#   target of that build gets the sanitizers, which stop at the first fault, and, with clang, libFuzzer's
#   coverage instrumentation. Without clang the targets link a standalone driver that replays inputs and
#   runs random mutations of them, guided by GCC's basic-block coverage (tests/fuzz/standalone_main.cc).
# - With QUELMAR_BUILD_TESTS, in the ordinary build: the same targets without sanitizers, each run by CTest
#   for a few seconds of CPU on its seed corpus tests/fuzz/corpus/<sub>_<what>, so a decoder change that
#   crashes on a known input or a near mutation of one fails `make test` without a second build.
if(QUELMAR_BUILD_FUZZ)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(QUELMAR_FUZZ_ENGINE libfuzzer)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  else()
    set(QUELMAR_FUZZ_ENGINE standalone)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
                        -fsanitize-coverage=trace-pc)
    add_link_options(-fsanitize=address,undefined)
  endif()
else()
  set(QUELMAR_FUZZ_ENGINE standalone)
endif()

# CPU seconds each target gets under CTest.
set(QUELMAR_FUZZ_TEST_SECONDS 2 CACHE STRING "CPU seconds per fuzz target in the CTest run")

function(quelmar_add_fuzz_targets)
  file(GLOB _fuzz_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/fuzz/*_fuzz.cc")
  if(QUELMAR_FUZZ_ENGINE STREQUAL "standalone" AND NOT TARGET quelmar_fuzz_driver)
    add_library(quelmar_fuzz_driver OBJECT "${PROJECT_SOURCE_DIR}/tests/fuzz/standalone_main.cc")
    # The driver records coverage; instrumenting it too would make it call itself.
    if(QUELMAR_BUILD_FUZZ)
      target_compile_options(quelmar_fuzz_driver PRIVATE -fno-sanitize-coverage=trace-pc)
    endif()
  endif()
  # The seed corpora's generator, built only on request (scripts/fuzz --make-seeds).
  if(NOT TARGET fuzz_make_seeds)
    add_executable(fuzz_make_seeds EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/tests/fuzz/make_seeds.cc")
    target_link_libraries(fuzz_make_seeds PRIVATE qm_distributed)
  endif()
  foreach(_src ${_fuzz_sources})
    get_filename_component(_name ${_src} NAME_WE)
    string(REGEX MATCH "^[a-z]+" _sub ${_name})
    set(_lib quelmar_engine)
    if(TARGET qm_${_sub})
      set(_lib qm_${_sub})
    endif()
    if(QUELMAR_FUZZ_ENGINE STREQUAL "libfuzzer")
      add_executable(${_name} ${_src})
      target_link_options(${_name} PRIVATE -fsanitize=fuzzer)
    else()
      add_executable(${_name} ${_src} $<TARGET_OBJECTS:quelmar_fuzz_driver>)
    endif()
    target_link_libraries(${_name} PRIVATE ${_lib})
    string(REGEX REPLACE "_fuzz$" "" _short ${_name})
    set(_corpus "${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${_short}")
    if(QUELMAR_BUILD_TESTS AND NOT QUELMAR_BUILD_FUZZ AND EXISTS "${_corpus}")
      add_test(NAME fuzz_${_name}
               COMMAND ${_name} -runs=-1 -max_total_time=${QUELMAR_FUZZ_TEST_SECONDS} "${_corpus}")
    endif()
  endforeach()
endfunction()
