# SPDX-License-Identifier: BSD-3-Clause
# Run by `cmake --install` (and CPack): installs man/vexlar.1 naming the README where
# this installation puts it. The source names /usr/share/doc/vexlar, the Debian
# package's place; a /usr/local or scratch prefix gets its own. Takes
# vexlar_page_source, vexlar_docdir and vexlar_mandir (relative to the prefix) from
# the install(CODE) before it.
set(vexlar_page "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${vexlar_mandir}/man1/vexlar.1")
file(READ "${vexlar_page_source}" vexlar_text)
string(REPLACE "/usr/share/doc/vexlar/" "${CMAKE_INSTALL_PREFIX}/${vexlar_docdir}/" vexlar_text
       "${vexlar_text}")
message(STATUS "Installing: ${vexlar_page}")
file(WRITE "${vexlar_page}" "${vexlar_text}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vexlar_page}")
