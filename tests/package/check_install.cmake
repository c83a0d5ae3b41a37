# Installs the whole build tree into a fresh prefix and checks what lands there: the program
# and its desktop files (when the window is built), the engine's header, library and CMake
# package, and that the files which name each other agree.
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

# --- the program and its desktop files ---------------------------------------------------------

set(desktop ${PREFIX}/share/applications/${app_id}.desktop)
set(metainfo ${PREFIX}/share/metainfo/${app_id}.metainfo.xml)
set(icon_dir ${PREFIX}/share/icons/hicolor)

if(NOT WITH_APP)
  # Without the window there is nothing to launch, so no menu entry may point at it.
  foreach(f ${PREFIX}/bin/quorvel ${desktop} ${metainfo} ${icon_dir})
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
