# SPDX-License-Identifier: BSD-3-Clause
# Run by CPack before it packs: a Debian package must link Debian's libcbf1 and
# libtiff6, not copies of their static archives.
if(CPACK_VEXLAR_STATIC_LIBRARIES)
  message(FATAL_ERROR "The Debian package links the shared libraries of CBFlib and libtiff: "
                      "configure this build with -DVEXLAR_STATIC_LIBRARIES=OFF")
endif()
