# Install rules and the Windows installers of the program, read instead of QuorvelInstall.cmake
# (Debian's) in a Windows build. The layout, the same installed as in the portable .zip:
#
#   bin\quorvel.exe        the program; it imports only system DLLs
#   lib\tcl8.6\ lib\tcl8\ lib\tk8.6\
#                          the Tcl and Tk script libraries, which the program finds in ..\lib
#   copyright.txt          packaging/copyright, with Windows line ends
#
# Nothing else: the tests and the engine library stay out.
#
#   cmake --install build-windows --prefix DIR    # the layout above in DIR
#   cpack --config build-windows/CPackConfig.cmake
#       # build-windows/packages/quorvel-{version}-win64.exe (NSIS) and .zip
#
# The installer (Debian's nsis, makensis 3.08) asks for administrator rights and installs for
# all users into Program Files\Quorvel, adds the Start-menu entry Quorvel (folder Quorvel) and
# registers its uninstaller under Apps; the uninstaller removes each file the installer put
# there, the entry and the registry keys. The Start-menu entry starts Quorvel in the profile
# folder of whoever starts it (%USERPROFILE%), where its operation log goes: the install folder
# is not writable for an ordinary user.

if(NOT TARGET quorvel)
  return()  # the engine alone: nothing to install on Windows
endif()

# The program as it ships, stripped of its debugging information once, here: CPack's strip would
# stamp each package's copy with the time of its own run, so the installer's and the .zip's
# programs would differ. strip -p keeps the time stamp of the link.
set(quorvel_shipped ${PROJECT_BINARY_DIR}/shipped/quorvel.exe)
add_custom_command(OUTPUT ${quorvel_shipped}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/shipped
  COMMAND ${CMAKE_STRIP} --preserve-dates -o ${quorvel_shipped} $<TARGET_FILE:quorvel>
  DEPENDS quorvel
  COMMENT "Stripping quorvel.exe for the installers" VERBATIM)
add_custom_target(quorvel_shipped ALL DEPENDS ${quorvel_shipped})
install(PROGRAMS ${quorvel_shipped} DESTINATION bin)
install(DIRECTORY ${QUORVEL_TCL_LIBRARY_DIR}/ DESTINATION lib/tcl8.6)
install(DIRECTORY ${QUORVEL_TCL_MODULE_DIR}/ DESTINATION lib/tcl8)
install(DIRECTORY ${QUORVEL_TK_LIBRARY_DIR}/ DESTINATION lib/tk8.6)

set(quorvel_copyright ${PROJECT_SOURCE_DIR}/packaging/copyright)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quorvel_copyright})
file(READ ${quorvel_copyright} quorvel_copyright_text)
string(REPLACE "\n" "\r\n" quorvel_copyright_text "${quorvel_copyright_text}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright.txt "${quorvel_copyright_text}")
install(FILES ${PROJECT_BINARY_DIR}/copyright.txt DESTINATION .)
unset(quorvel_copyright_text)

set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_VERBATIM_VARIABLES ON)  # every value below reaches the NSIS script as written here
set(CPACK_PACKAGE_NAME Quorvel)
set(CPACK_PACKAGE_VENDOR "The Quorvel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Folder tidier: bulk rename and sort files by type")
set(CPACK_PACKAGE_FILE_NAME quorvel-${PROJECT_VERSION}-win64)  # the .zip's one top folder too
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_MONOLITHIC_INSTALL ON)  # one part, no component page

# $PROGRAMFILES64\Quorvel; the uninstall key ...\Uninstall\Quorvel, one for every version.
set(CPACK_PACKAGE_INSTALL_DIRECTORY Quorvel)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Quorvel)
set(CPACK_NSIS_PACKAGE_NAME Quorvel)
set(CPACK_NSIS_DISPLAY_NAME Quorvel)
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\quorvel.exe")  # the uninstall entry's DisplayIcon
set(CPACK_NSIS_MUI_ICON ${PROJECT_BINARY_DIR}/app/quorvel.ico)  # made by app/CMakeLists.txt
set(CPACK_NSIS_MUI_UNIICON ${CPACK_NSIS_MUI_ICON})
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
# A Unicode installer: an ANSI one turns each character of an install folder that the code page
# lacks into "?". makensis 3.08 makes Unicode by default; one with another default stops here
# ("can't change target charset") rather than make an ANSI installer.
set(CPACK_NSIS_DEFINES "Unicode true")
# Installing again, or a newer version, first removes what the installed one put there.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)

# The Start-menu entry, in place of CPack's own (CPACK_PACKAGE_EXECUTABLES), which would start the
# program in the install folder. CreateShortCut takes $OUTDIR as the working folder; assigned,
# not set with SetOutPath, no folder of that name is made. The shell expands %USERPROFILE% when
# the entry is started, so each user's program runs in that user's own profile folder.
set(CPACK_NSIS_CREATE_ICONS_EXTRA [=[
  StrCpy $OUTDIR "%USERPROFILE%"
  CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\Quorvel.lnk" "$INSTDIR\bin\quorvel.exe" "" "$INSTDIR\bin\quorvel.exe" 0
  StrCpy $OUTDIR "$INSTDIR"
]=])
# CPack's uninstaller removes Software\{vendor}\Quorvel, not the vendor's key above it.
set(CPACK_NSIS_DELETE_ICONS_EXTRA [=[
  Delete "$SMPROGRAMS\$MUI_TEMP\Quorvel.lnk"
  DeleteRegKey /ifempty SHCTX "Software\The Quorvel developers"
]=])

include(CPack)
