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

# Start-up: Debian's libcbf.so depends on HDF5, which loads 47 shared libraries
# (curl, OpenSSL, Kerberos, LDAP, ...) at every start, about 10 ms before the first frame
# and more than a whole conversion with -f; libtiff adds its nine codec libraries.
# vexlar uses none of CBFlib's HDF5 code, so the static archives, linked with
# --gc-sections, drop all of it; with liburing's archive and the C++ runtime linked in
# as well (src/), only libc and libm are left to load and a start takes about 1 ms.
# The Debian package links the shared libraries instead, as Debian's policy asks
# (cmake/Packaging.cmake refuses a static build).
option(VEXLAR_STATIC_LIBRARIES
       "Link the static archives of CBFlib, libtiff with its codecs, liburing and the C++ runtime (faster start-up)"
       ON)

add_library(cbflib INTERFACE)
target_include_directories(cbflib SYSTEM INTERFACE ${CBF_INCLUDE_DIR} ${HDF5_INCLUDE_FOR_CBF})
add_library(tifflib INTERFACE)
if(VEXLAR_STATIC_LIBRARIES)
  find_library(CBF_STATIC_LIBRARY NAMES libcbf.a)
  pkg_check_modules(TIFF_PC QUIET libtiff-4)
  if(NOT CBF_STATIC_LIBRARY OR NOT TIFF_PC_FOUND)
    message(FATAL_ERROR "libcbf.a or libtiff-4.pc not found: install libcbf-dev and "
                        "libtiff-dev, or configure with -DVEXLAR_STATIC_LIBRARIES=OFF")
  endif()
  target_link_libraries(cbflib INTERFACE ${CBF_STATIC_LIBRARY} m)
  # libtiff and its codecs in the order pkg-config gives for static linking; the C
  # library's own parts stay shared.
  set(tiff_archives "")
  foreach(name IN LISTS TIFF_PC_STATIC_LIBRARIES)
    if(name MATCHES "^(m|pthread|dl|rt|c)$" OR "${name}" IN_LIST tiff_archives)
      continue()
    endif()
    find_library(VEXLAR_ARCHIVE_${name} NAMES lib${name}.a)
    if(NOT VEXLAR_ARCHIVE_${name})
      message(FATAL_ERROR "lib${name}.a (needed by a static libtiff) not found")
    endif()
    list(APPEND tiff_archives ${name})
    target_link_libraries(tifflib INTERFACE ${VEXLAR_ARCHIVE_${name}})
  endforeach()
  find_package(Threads REQUIRED)
  target_include_directories(tifflib SYSTEM INTERFACE ${TIFF_INCLUDE_DIRS})
  target_link_libraries(tifflib INTERFACE m Threads::Threads)
  target_link_options(tifflib INTERFACE -Wl,--gc-sections)
else()
  target_link_libraries(cbflib INTERFACE ${CBF_LIBRARY} m)
  target_link_libraries(tifflib INTERFACE TIFF::TIFF)
endif()

# liburing, which queues the read-ahead hints to a kernel worker.
find_path(URING_INCLUDE_DIR liburing.h)
find_library(URING_LIBRARY NAMES uring)
find_library(URING_STATIC_LIBRARY NAMES liburing.a)
if(NOT URING_INCLUDE_DIR OR NOT URING_LIBRARY)
  message(FATAL_ERROR "liburing not found: install the Debian package liburing-dev")
endif()
add_library(uringlib INTERFACE)
target_include_directories(uringlib SYSTEM INTERFACE ${URING_INCLUDE_DIR})
if(VEXLAR_STATIC_LIBRARIES AND URING_STATIC_LIBRARY)
  target_link_libraries(uringlib INTERFACE ${URING_STATIC_LIBRARY})
else()
  target_link_libraries(uringlib INTERFACE ${URING_LIBRARY})
endif()

# vexlar-nxmx: HDF5's C library (Debian's serial build), LZ4 and zlib for the chunks
# it compresses itself, nlohmann's JSON for the experiment description.
pkg_check_modules(HDF5_C QUIET hdf5)
pkg_check_modules(LZ4_PC QUIET liblz4)
find_package(ZLIB QUIET)
find_package(nlohmann_json 3 QUIET)
# The chunks are compressed on worker threads.
find_package(Threads REQUIRED)
if(NOT HDF5_C_FOUND OR NOT LZ4_PC_FOUND OR NOT ZLIB_FOUND OR NOT nlohmann_json_FOUND)
  message(FATAL_ERROR "HDF5, LZ4, zlib or nlohmann's JSON not found: install the Debian "
                      "packages libhdf5-dev liblz4-dev zlib1g-dev nlohmann-json3-dev")
endif()
add_library(nxmxlibs INTERFACE)
target_include_directories(nxmxlibs SYSTEM INTERFACE ${HDF5_C_INCLUDE_DIRS} ${LZ4_PC_INCLUDE_DIRS})
target_link_libraries(nxmxlibs INTERFACE nlohmann_json::nlohmann_json)
# Debian's shared HDF5 loads 40 libraries (curl, OpenSSL, ...) at every start, 6 ms;
# the archive brings only what vexlar-nxmx calls.
if(VEXLAR_STATIC_LIBRARIES)
  find_library(HDF5_STATIC_LIBRARY NAMES libhdf5.a HINTS ${HDF5_C_LIBRARY_DIRS})
  set(nxmx_archives "")
  foreach(name lz4 sz aec z)
    find_library(VEXLAR_ARCHIVE_${name} NAMES lib${name}.a)
    list(APPEND nxmx_archives ${VEXLAR_ARCHIVE_${name}})
  endforeach()
  if(NOT HDF5_STATIC_LIBRARY OR NOT VEXLAR_ARCHIVE_lz4 OR NOT VEXLAR_ARCHIVE_sz OR
     NOT VEXLAR_ARCHIVE_aec OR NOT VEXLAR_ARCHIVE_z)
    message(FATAL_ERROR "libhdf5.a, liblz4.a, libsz.a, libaec.a or libz.a not found: install "
                        "libhdf5-dev liblz4-dev libaec-dev zlib1g-dev, or configure with "
                        "-DVEXLAR_STATIC_LIBRARIES=OFF")
  endif()
  target_link_libraries(nxmxlibs INTERFACE ${HDF5_STATIC_LIBRARY} ${nxmx_archives} dl m)
else()
  target_link_directories(nxmxlibs INTERFACE ${HDF5_C_LIBRARY_DIRS} ${LZ4_PC_LIBRARY_DIRS})
  target_link_libraries(nxmxlibs INTERFACE ${HDF5_C_LIBRARIES} ${LZ4_PC_LIBRARIES} ZLIB::ZLIB)
endif()

if(VEXLAR_TESTS)
  vexlar_require_package(GTest "GoogleTest" libgtest-dev)
endif()
if(VEXLAR_BENCH)
  vexlar_require_package(benchmark "Google Benchmark" libbenchmark-dev)
endif()
