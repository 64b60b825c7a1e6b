# Arrow C++ and Parquet come from the pyarrow wheel installed in the build's Python.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import pyarrow as pa; pa.create_library_symlinks(); print(pa.get_include()); print(pa.get_library_dirs()[0]); print(pa.__version__)"
  OUTPUT_VARIABLE _qm_pa OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _qm_pa "${_qm_pa}")
list(GET _qm_pa 0 PYARROW_INCLUDE_DIR)
list(GET _qm_pa 1 PYARROW_LIBRARY_DIR)
list(GET _qm_pa 2 PYARROW_VERSION)
message(STATUS "pyarrow ${PYARROW_VERSION}: ${PYARROW_LIBRARY_DIR}")

foreach(_lib arrow parquet)
  find_library(QUELMAR_${_lib}_LIB NAMES ${_lib} PATHS "${PYARROW_LIBRARY_DIR}" NO_DEFAULT_PATH REQUIRED)
  add_library(quelmar::${_lib} SHARED IMPORTED GLOBAL)
  set_target_properties(quelmar::${_lib} PROPERTIES
    IMPORTED_LOCATION "${QUELMAR_${_lib}_LIB}"
    INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}")
endforeach()
# Test and bench binaries find the wheel's libraries through their build RPATH.
set(CMAKE_BUILD_RPATH "${PYARROW_LIBRARY_DIR}")
