# Validates the desktop entry and the AppStream metainfo with the desktop's own tools, as a
# software centre and a menu read them. Skips when the tools are not installed
# (desktop-file-utils, appstream).
#
# cmake -D PACKAGING_DIR=.../packaging -P check_metadata.cmake

set(app_id org.quorvel.Quorvel)
find_program(desktop_file_validate desktop-file-validate)
find_program(appstreamcli appstreamcli)
if(NOT desktop_file_validate OR NOT appstreamcli)
  message(STATUS "QUORVEL_SKIP: desktop-file-validate or appstreamcli is not installed")
  return()
endif()

execute_process(COMMAND ${desktop_file_validate} ${PACKAGING_DIR}/${app_id}.desktop
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
# It exits 0 on hints and warnings alike; only errors change the exit code, so any message fails.
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate (${rc}):\n${out}")
endif()

# Fails on errors and warnings; infos and pedantic notes are listed but pass.
execute_process(COMMAND ${appstreamcli} validate --no-net --explain
                        ${PACKAGING_DIR}/${app_id}.metainfo.xml
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "appstreamcli validate (${rc}):\n${out}")
endif()
message(STATUS "desktop entry and metainfo are valid")
