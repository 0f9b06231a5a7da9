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

# Debian's libcbf.so depends on HDF5, which loads 47 shared libraries (curl, OpenSSL,
# Kerberos, LDAP, ...) at every start: 15 ms before the first frame, more than a
# whole conversion with -f. vexlar uses none of CBFlib's HDF5 code, so its static
# archive, linked with --gc-sections, drops all of it and loads a handful of
# libraries. The Debian package links the shared library instead, as Debian's policy
# asks (cmake/Packaging.cmake refuses a static build).
option(VEXLAR_STATIC_CBFLIB "Link CBFlib's static archive libcbf.a (faster start-up)" ON)
add_library(cbflib INTERFACE)
target_include_directories(cbflib SYSTEM INTERFACE ${CBF_INCLUDE_DIR} ${HDF5_INCLUDE_FOR_CBF})
if(VEXLAR_STATIC_CBFLIB)
  find_library(CBF_STATIC_LIBRARY NAMES libcbf.a)
  if(NOT CBF_STATIC_LIBRARY)
    message(FATAL_ERROR "libcbf.a not found: install libcbf-dev or use -DVEXLAR_STATIC_CBFLIB=OFF")
  endif()
  target_link_libraries(cbflib INTERFACE ${CBF_STATIC_LIBRARY} m)
  target_link_options(cbflib INTERFACE -Wl,--gc-sections)
else()
  target_link_libraries(cbflib INTERFACE ${CBF_LIBRARY} m)
endif()

if(VEXLAR_TESTS)
  vexlar_require_package(GTest "GoogleTest" libgtest-dev)
endif()
if(VEXLAR_BENCH)
  vexlar_require_package(benchmark "Google Benchmark" libbenchmark-dev)
endif()
