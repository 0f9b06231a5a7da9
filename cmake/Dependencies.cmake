# Third-party libraries, each found once here so that a missing one stops the
# configuration with the Debian package that provides it.

find_package(PkgConfig QUIET)

find_package(TIFF QUIET)
if(NOT TIFF_FOUND)
  message(FATAL_ERROR "libtiff not found: install the Debian package libtiff-dev")
endif()

find_path(CBF_INCLUDE_DIR cbf.h PATH_SUFFIXES cbflib cbf)
find_library(CBF_LIBRARY NAMES cbf)
if(NOT CBF_INCLUDE_DIR OR NOT CBF_LIBRARY)
  message(FATAL_ERROR "CBFlib not found: install the Debian package libcbf-dev")
endif()

# cbf.h includes hdf5.h, whose directory Debian keeps off the default search path.
set(HDF5_INCLUDE_FOR_CBF "")
if(PkgConfig_FOUND)
  pkg_check_modules(HDF5_PC QUIET hdf5)
  if(HDF5_PC_FOUND)
    set(HDF5_INCLUDE_FOR_CBF ${HDF5_PC_INCLUDE_DIRS})
  endif()
endif()
if(NOT HDF5_INCLUDE_FOR_CBF)
  find_path(HDF5_INCLUDE_FOR_CBF hdf5.h PATH_SUFFIXES hdf5/serial hdf5)
endif()
if(NOT HDF5_INCLUDE_FOR_CBF)
  message(FATAL_ERROR "hdf5.h (needed by CBFlib's cbf.h) not found: install the Debian package libhdf5-dev")
endif()

add_library(cbflib INTERFACE)
target_include_directories(cbflib SYSTEM INTERFACE ${CBF_INCLUDE_DIR} ${HDF5_INCLUDE_FOR_CBF})
target_link_libraries(cbflib INTERFACE ${CBF_LIBRARY} m)

if(VEXLAR_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest not found: install the Debian package libgtest-dev")
  endif()
endif()
if(VEXLAR_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(FATAL_ERROR "Google Benchmark not found: install the Debian package libbenchmark-dev")
  endif()
endif()
