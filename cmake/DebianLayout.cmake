# SPDX-License-Identifier: BSD-3-Clause
# Run by CPack on the staged files before it packs them: what Debian's policy asks of
# a package beyond what `cmake --install` installs. The licence becomes the
# machine-readable copyright file, the changelog and the man pages are compressed
# with gzip -9n (no name or time inside, so that the package is reproducible).
set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr")
set(doc "${usr}/share/doc/vexlar")

file(READ "${CPACK_VEXLAR_SOURCE_DIR}/LICENSE" licence)
string(REGEX REPLACE "\n$" "" licence "${licence}")
# In the copyright format every line of a licence text is indented by one blank,
# and an empty line is written as " .".
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
file(WRITE "${doc}/copyright"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: vexlar\n"
     "Upstream-Contact: ${CPACK_PACKAGE_CONTACT}\n\n"
     "Files: *\n"
     "Copyright: 2026 the vexlar authors\n"
     "License: BSD-3-Clause\n ${licence}\n")
file(REMOVE "${doc}/LICENSE")

function(vexlar_gzip source target)
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${target}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip -9n of ${source} failed")
  endif()
endfunction()

vexlar_gzip("${CPACK_VEXLAR_SOURCE_DIR}/cmake/debian/changelog" "${doc}/changelog.gz")
file(GLOB pages "${usr}/share/man/man1/*.1")
foreach(page IN LISTS pages)
  vexlar_gzip("${page}" "${page}.gz")
  file(REMOVE "${page}")
endforeach()
