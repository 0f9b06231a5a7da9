# SPDX-License-Identifier: BSD-3-Clause
# Run by CPack before it packs: a Debian package must link Debian's libcbf1, not a
# copy of CBFlib's static archive.
if(CPACK_VEXLAR_STATIC_CBFLIB)
  message(FATAL_ERROR "The Debian package links CBFlib's shared library: configure this "
                      "build with -DVEXLAR_STATIC_CBFLIB=OFF")
endif()
