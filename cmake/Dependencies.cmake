# SPDX-License-Identifier: BSD-3-Clause
# Third-party libraries, each found once here so that a missing one stops the
# configuration with the Debian package that provides it.

find_package(PkgConfig QUIET)

# vexlar_require_package(NAME DESCRIPTION DEBIAN_PACKAGE): find_package or stop.
macro(vexlar_require_package name description debian)
  find_package(${name} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${description} not found: install the Debian package ${debian}")
  endif()
endmacro()

vexlar_require_package(TIFF "libtiff" libtiff-dev)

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
  vexlar_require_package(GTest "GoogleTest" libgtest-dev)
endif()
if(VEXLAR_BENCH)
  vexlar_require_package(benchmark "Google Benchmark" libbenchmark-dev)
endif()
