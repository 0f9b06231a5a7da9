# SPDX-License-Identifier: BSD-3-Clause
# A Debian package of whatever `cmake --install` installs, made by `cpack -G DEB` in
# a build directory configured with -DVEXLAR_STATIC_LIBRARIES=OFF:
# vexlar_<version>_<arch>.deb, installing under /usr as Debian packages do. Its
# Depends come from dpkg-shlibdeps (package dpkg-dev), which reads the shared
# libraries the programs link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexlar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The vexlar authors <vexlar@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Timepix quad detector read-outs to CBF files for DIALS and XDS")
# Lines of at most 79 characters: dpkg and lintian show them as written.
set(CPACK_PACKAGE_DESCRIPTION
    "vexlar converts diffraction images recorded with a Timepix quad detector
(four 256 x 256 chips whose inner-edge pixels are three pixels wide) into CBF
files on the true 516 x 516 grid, with a PILATUS_1.2 mini-header. It sums
frames, prints beam-centre lines for XDS.INP, and removes the background along
a stack of frames. The package includes a dxtbx format class so that DIALS
reads the files, vexlar-experiment to describe the experiment once,
vexlar-xds-inp for XDS, vexlar-nxmx, which writes a whole series into one NXmx
(HDF5) file that DIALS reads with no plugin, and a generator of synthetic
series.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Staged through DESTDIR, so that the install rules see the prefix /usr itself.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
# vexlar-look draws with matplotlib and Pillow; vexlar's NXmx readers decode LZ4
# with python3-lz4 (docs/install.md lists these).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dials, python3-matplotlib, python3-pil, python3-lz4")
# The readers of vexlar-nxmx's default compression need its HDF5 filter; vexlar-session
# --slurm submits through Slurm's client programs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bitshuffle, slurm-client")
set(CPACK_STRIP_FILES ON)
# Debian packages link the shared libraries of other packages.
set(CPACK_VEXLAR_STATIC_LIBRARIES ${VEXLAR_STATIC_LIBRARIES})
set(CPACK_VEXLAR_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/RequireSharedLibraries.cmake
                            ${CMAKE_CURRENT_LIST_DIR}/DebianLayout.cmake)
# The byte code Python leaves beside the format class is removed with the package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
