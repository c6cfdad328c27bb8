# Install rules and the Debian package.
#
#   cmake --install build [--prefix DIR]      (DESTDIR honoured)
#   cmake --build build --target package      build/quenvar_<version>_<arch>.deb
#
# Installs the program, its manual page, the desktop entry with the icon and
# the DSM texture source MIME type, and the README and licence texts. The
# package is made by CPack's DEB generator; its dependencies are worked out
# by dpkg-shlibdeps from the program itself.

# Builds without the program (the Windows unit tests over the recording
# backend) install nothing.
if(NOT TARGET quenvar)
  return()
endif()

include(GNUInstallDirs)

# Every folder the install creates is 0755, whatever the umask. CMake asks
# for that mode when it makes a folder, but the umask still takes bits away
# (under umask 077 every folder of the package would be drwx------), so the
# folders that are not there before the install are set to it at the end,
# and with DESTDIR (a staging folder, as CPack's for the package, which makes
# usr/ itself) every folder below DESTDIR; other folders keep their modes.
# The .deb's own members take their modes from the umask of CPack's run:
# scripts/package.sh runs it under 022.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
set(quenvar_install_folders
    ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DOCDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DATADIR}/applications
    ${CMAKE_INSTALL_DATADIR}/mime/packages ${CMAKE_INSTALL_DATADIR}/icons/hicolor/16x16/apps
    ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(CODE "set(quenvar_install_folders \"${quenvar_install_folders}\")")
install(CODE [[
  set(quenvar_new_folders "")
  foreach(folder IN LISTS quenvar_install_folders)
    if(NOT IS_ABSOLUTE "${folder}")
      set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
    endif()
    while(NOT "$ENV{DESTDIR}" STREQUAL "" OR NOT EXISTS "${folder}")
      list(APPEND quenvar_new_folders "$ENV{DESTDIR}${folder}")
      get_filename_component(parent "${folder}" DIRECTORY)
      if(parent STREQUAL folder OR parent STREQUAL "/" OR parent STREQUAL "")
        break()
      endif()
      set(folder "${parent}")
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES quenvar_new_folders)
]])

set(quenvar_packaging_dir "${PROJECT_SOURCE_DIR}/packaging")
set(quenvar_packaging_out "${PROJECT_BINARY_DIR}/packaging")

install(TARGETS quenvar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${quenvar_packaging_dir}/copyright" DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The copyright file holds the licence texts too; the Debian package keeps
# to it alone, so LICENSE goes only into installs from the sources.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT source_install)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The manual page and the changelog are installed compressed, without a
  # time stamp in the gzip header, so that the same sources give the same files.
  find_program(QUENVAR_GZIP gzip REQUIRED)
  configure_file("${quenvar_packaging_dir}/quenvar.1.in" "${quenvar_packaging_out}/quenvar.1" @ONLY)
  add_custom_command(
    OUTPUT "${quenvar_packaging_out}/quenvar.1.gz"
    COMMAND "${QUENVAR_GZIP}" -9 -n -c "${quenvar_packaging_out}/quenvar.1" > "${quenvar_packaging_out}/quenvar.1.gz"
    DEPENDS "${quenvar_packaging_out}/quenvar.1"
    COMMENT "Compressing the manual page")
  add_custom_command(
    OUTPUT "${quenvar_packaging_out}/changelog.gz"
    COMMAND "${QUENVAR_GZIP}" -9 -n -c "${quenvar_packaging_dir}/changelog" > "${quenvar_packaging_out}/changelog.gz"
    DEPENDS "${quenvar_packaging_dir}/changelog"
    COMMENT "Compressing the changelog")
  add_custom_target(quenvar_packaging_files ALL DEPENDS "${quenvar_packaging_out}/quenvar.1.gz"
                                                        "${quenvar_packaging_out}/changelog.gz")
  # Whoever builds the program alone can install it.
  add_dependencies(quenvar quenvar_packaging_files)

  install(FILES "${quenvar_packaging_out}/quenvar.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES "${quenvar_packaging_out}/changelog.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The desktop entry runs the program by the path it is installed at, which
  # is known only when installing (cmake --install --prefix, CPack's /usr).
  # The path goes in single quotes for sh, inside the Exec key's quoted
  # argument, where \, ", ` and $ take a backslash and the value's every
  # backslash is doubled; "%" is doubled too.
  install(CODE "set(quenvar_desktop_template \"${quenvar_packaging_dir}/quenvar.desktop.in\")
                set(quenvar_desktop_entry \"${quenvar_packaging_out}/quenvar.desktop\")
                set(quenvar_bindir \"${CMAKE_INSTALL_BINDIR}\")")
  install(CODE [[
    if(IS_ABSOLUTE "${quenvar_bindir}")
      set(program "${quenvar_bindir}/quenvar")
    else()
      set(program "${CMAKE_INSTALL_PREFIX}/${quenvar_bindir}/quenvar")
    endif()
    string(REPLACE "'" "'\\''" program "${program}")
    set(program "'${program}'")
    string(REPLACE "\\" "\\\\\\\\" program "${program}")
    foreach(character "\"" "`" "$")
      string(REPLACE "${character}" "\\\\${character}" program "${program}")
    endforeach()
    string(REPLACE "%" "%%" QUENVAR_DESKTOP_PROGRAM "${program}")
    configure_file("${quenvar_desktop_template}" "${quenvar_desktop_entry}" @ONLY)
  ]])
  install(FILES "${quenvar_packaging_out}/quenvar.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES "${quenvar_packaging_dir}/quenvar-mime.xml" DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
          RENAME quenvar.xml)
  foreach(size 16 32)
    install(FILES "${PROJECT_SOURCE_DIR}/res/main_icon_${size}.png"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME quenvar.png)
  endforeach()
  install(FILES "${PROJECT_SOURCE_DIR}/res/main_icon.svg" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME quenvar.svg)
endif()

install(CODE [[
  if(quenvar_new_folders)
    file(CHMOD ${quenvar_new_folders} DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endif()
]])

# The Debian package. Its files go under /usr whatever CMAKE_INSTALL_PREFIX
# says; the triggers of shared-mime-info, desktop-file-utils and the icon
# theme update their caches, so the package needs no maintainer scripts.
set(QUENVAR_PACKAGE_MAINTAINER "The Quenvar developers <quenvar@quenvar.example.org>"
    CACHE STRING "Maintainer field of the Debian package")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME quenvar)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Quenvar developers")
set(CPACK_PACKAGE_CONTACT "${QUENVAR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "texture converter for PlayStation 2 Linux kit programs")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
# Everything but the source_install component.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUENVAR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quenvar.example.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The preview window and the dialogs load SDL 2 at run time, and only with a
# display: headless conversions need none of it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsdl2-2.0-0")
# The synopsis line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quenvar converts the textures of programs written with the PlayStation 2
Linux kit. Given one file, it turns a PNG image into a DSM texture source
(assembler data of 32-bit texel words under a global label), a DSM texture
source back into a PNG image, or a CSV table of hexadecimal texel words into
a PNG image, and then shows the image at twice its size in a window.
.
Without a display it converts headless and reports on standard error, so it
can be used in scripts and builds.")
include(CPack)
