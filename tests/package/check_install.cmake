# Installs the whole build tree into a fresh prefix and checks what lands there: the program,
# its manual page and desktop files (when the window is built), the engine's header, library
# and CMake package, each package's changelog and copyright file, and that the files which
# name each other agree.
#
# cmake -D BUILD_DIR=... -D PREFIX=... -D LIBDIR=lib -D VERSION=0.1.0 -D WITH_APP=1
#       -P check_install.cmake

set(app_id org.quorvel.Quorvel)
set(icon_sizes 16 24 32 48 64 128 256)
set(failures "")

macro(fail text)
  list(APPEND failures "${text}")
endmacro()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

# --- the engine -------------------------------------------------------------------------------

set(engine_files
  include/quorvel/engine/file_manager.h
  ${LIBDIR}/libquorvel_engine.a
  ${LIBDIR}/cmake/Quorvel/QuorvelConfig.cmake
  ${LIBDIR}/cmake/Quorvel/QuorvelConfigVersion.cmake
  ${LIBDIR}/cmake/Quorvel/QuorvelTargets.cmake)
foreach(f IN LISTS engine_files)
  if(NOT EXISTS ${PREFIX}/${f})
    fail("missing: ${f}")
  endif()
endforeach()

# The public header is the whole interface: the engine's internal headers stay out.
file(GLOB_RECURSE headers RELATIVE ${PREFIX}/include ${PREFIX}/include/*)
if(NOT headers STREQUAL "quorvel/engine/file_manager.h")
  fail("headers installed: '${headers}', expected only quorvel/engine/file_manager.h")
endif()

# --- the documentation that Debian asks of each package ------------------------------------------

# Reads a gzip file; fails unless it was compressed at the highest level (the header's XFL
# byte is 2) and without the original name (FLG bit 3) and time stamp, as Debian wants it.
function(read_gzip file out)
  file(READ ${file} header LIMIT 10 HEX)
  string(SUBSTRING "${header}" 0 4 magic)
  string(SUBSTRING "${header}" 6 2 flags)
  string(SUBSTRING "${header}" 8 8 mtime)
  string(SUBSTRING "${header}" 16 2 extra_flags)
  math(EXPR name_flag "0x${flags} & 8")
  if(NOT magic STREQUAL "1f8b" OR NOT extra_flags STREQUAL "02" OR NOT name_flag EQUAL 0
     OR NOT mtime STREQUAL "00000000")
    fail("${file} is not gzip -9n output (header ${header})")
  endif()
  execute_process(COMMAND gzip -dc ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE text)
  if(NOT rc EQUAL 0)
    fail("${file} does not decompress")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Each package's own copy of the changelog, whose newest entry is the version being built, and
# of the copyright file.
set(packages quorvel-dev)
if(WITH_APP)
  list(APPEND packages quorvel)
endif()
foreach(package IN LISTS packages)
  set(doc ${PREFIX}/share/doc/${package})
  if(NOT EXISTS ${doc}/copyright OR NOT EXISTS ${doc}/changelog.Debian.gz)
    fail("share/doc/${package} lacks the copyright file or changelog.Debian.gz")
    continue()
  endif()
  read_gzip(${doc}/changelog.Debian.gz changelog)
  if(NOT changelog MATCHES "^quorvel \\(${VERSION}-[0-9]+\\) ")
    string(REGEX MATCH "^[^\n(]*\\([^)\n]*\\)" head "${changelog}")
    fail("share/doc/${package}/changelog.Debian.gz begins '${head}', the project is ${VERSION}")
  endif()
  file(READ ${doc}/copyright copyright)
  if(NOT copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    fail("share/doc/${package}/copyright is not in the machine-readable format")
  endif()
endforeach()

# --- the program and its desktop files ---------------------------------------------------------

set(desktop ${PREFIX}/share/applications/${app_id}.desktop)
set(metainfo ${PREFIX}/share/metainfo/${app_id}.metainfo.xml)
set(icon_dir ${PREFIX}/share/icons/hicolor)
set(manpage ${PREFIX}/share/man/man1/quorvel.1.gz)

if(NOT WITH_APP)
  # Without the window there is nothing to launch, so no menu entry may point at it.
  foreach(f ${PREFIX}/bin/quorvel ${desktop} ${metainfo} ${icon_dir} ${manpage}
            ${PREFIX}/share/doc/quorvel)
    if(EXISTS ${f})
      fail("installed without the window: ${f}")
    endif()
  endforeach()
else()
  if(NOT EXISTS ${PREFIX}/bin/quorvel OR IS_DIRECTORY ${PREFIX}/bin/quorvel)
    fail("missing: bin/quorvel")
  else()
    execute_process(COMMAND test -x ${PREFIX}/bin/quorvel RESULT_VARIABLE not_executable)
    if(not_executable)
      fail("bin/quorvel is not executable")
    endif()
  endif()

  # The manual page, of this version.
  if(NOT EXISTS ${manpage})
    fail("missing: share/man/man1/quorvel.1.gz")
  else()
    read_gzip(${manpage} page)
    if(NOT page MATCHES "\n\\.TH QUORVEL 1 \"[0-9-]+\" \"Quorvel ${VERSION}\" ")
      fail("quorvel.1.gz has no title line .TH QUORVEL 1 \"YYYY-MM-DD\" \"Quorvel ${VERSION}\"")
    endif()
  endif()

  # Desktop entry: Exec names the installed program, Icon the installed icon.
  if(NOT EXISTS ${desktop})
    fail("missing: share/applications/${app_id}.desktop")
  else()
    file(STRINGS ${desktop} exec_line REGEX "^Exec=")
    file(STRINGS ${desktop} icon_line REGEX "^Icon=")
    if(NOT exec_line STREQUAL "Exec=quorvel")
      fail("desktop entry: '${exec_line}', expected Exec=quorvel")
    endif()
    if(NOT icon_line STREQUAL "Icon=${app_id}")
      fail("desktop entry: '${icon_line}', expected Icon=${app_id}")
    endif()
  endif()

  # Metainfo: launches this desktop entry, provides this program, carries this version.
  if(NOT EXISTS ${metainfo})
    fail("missing: share/metainfo/${app_id}.metainfo.xml")
  else()
    file(READ ${metainfo} xml)
    foreach(expected
        "<id>${app_id}</id>"
        "<launchable type=\"desktop-id\">${app_id}.desktop</launchable>"
        "<binary>quorvel</binary>")
      string(FIND "${xml}" "${expected}" at)
      if(at EQUAL -1)
        fail("metainfo lacks ${expected}")
      endif()
    endforeach()
    # The newest release comes first and must be the version being built.
    string(REGEX MATCH "<release version=\"([^\"]*)\"" _ "${xml}")
    if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
      fail("metainfo's newest release is '${CMAKE_MATCH_1}', the project is ${VERSION}")
    endif()
    string(FIND "${xml}" "<screenshot type=\"default\">" at)
    if(at EQUAL -1)
      fail("metainfo has no default screenshot")
    endif()
  endif()

  # Icons: the scalable one, and each PNG of the size its folder says (read from the PNG's
  # header: width and height are the big-endian words at bytes 16 and 20).
  if(NOT EXISTS ${icon_dir}/scalable/apps/${app_id}.svg)
    fail("missing: hicolor/scalable/apps/${app_id}.svg")
  endif()
  foreach(size IN LISTS icon_sizes)
    set(png ${icon_dir}/${size}x${size}/apps/${app_id}.png)
    if(NOT EXISTS ${png})
      fail("missing: hicolor/${size}x${size}/apps/${app_id}.png")
      continue()
    endif()
    file(READ ${png} signature LIMIT 8 HEX)
    file(READ ${png} dimensions OFFSET 16 LIMIT 8 HEX)
    math(EXPR expected "${size}" OUTPUT_FORMAT HEXADECIMAL)
    string(REGEX REPLACE "^0x" "" expected "${expected}")
    string(LENGTH "${expected}" length)
    math(EXPR pad "8 - ${length}")
    string(REPEAT "0" ${pad} zeros)
    set(word "${zeros}${expected}")
    if(NOT signature STREQUAL "89504e470d0a1a0a")
      fail("${size}x${size} icon is not a PNG")
    elseif(NOT dimensions STREQUAL "${word}${word}")
      fail("${size}x${size} icon has the header dimensions ${dimensions}")
    endif()
  endforeach()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "install tree in ${PREFIX} is wrong:\n  ${text}")
endif()
message(STATUS "install tree in ${PREFIX} is complete")
