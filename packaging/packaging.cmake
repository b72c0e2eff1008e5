# Installation layout and the Debian package (CPack), included at the end of the top CMakeLists.
#
#   /usr/bin/zeltmoriva-tracker                          the application
#   /usr/share/zeltmoriva-tracker/                       its resources (icon, logo, CA bundle)
#   /usr/share/applications/com.zeltmoriva.tracker.desktop
#   /usr/share/metainfo/com.zeltmoriva.tracker.metainfo.xml
#   /usr/share/icons/hicolor/<N>x<N>/apps/zeltmoriva-tracker.png, scalable/apps/...svg
#   /usr/share/man/man1/zeltmoriva-tracker.1.gz, /usr/share/doc/zeltmoriva-tracker/
#
# `./dev package` configures a release tree with -DZELTMORIVA_PACKAGED=ON -DCMAKE_INSTALL_PREFIX=/usr,
# builds the app and the icons only, and runs cpack. Tests, benchmarks and the substitute
# service have no install rule, so none of them is in the package.

set(ZM_PACKAGE_NAME zeltmoriva-tracker)
set(ZM_DESKTOP_ID com.zeltmoriva.tracker)
set(ZM_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(ZM_PACKAGING_OUT "${CMAKE_BINARY_DIR}/packaging")

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Other systems: <prefix>/bin beside <prefix>/Resources (see src/utils/paths.cpp).
  install(TARGETS zeltmoriva-tracker RUNTIME DESTINATION bin)
  install(FILES resources/icon.png resources/icon.ico resources/icon.icns resources/logo.png
                "${CMAKE_BINARY_DIR}/generated/certs/cacert.pem" DESTINATION Resources)
  install(PROGRAMS resources/setup_permissions.sh DESTINATION Resources)
  return()
endif()

include(GNUInstallDirs)

# A packaged build installs only what it builds on purpose (the app and the icons), so that
# cpack does not build the whole tree first.
if(ZELTMORIVA_PACKAGED)
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
  set(_zm_icons_all ALL)
endif()

# ---- theme icons, drawn by the same script as resources/icon.png ---------------------------
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_zm_icon_sizes 16 22 24 32 48 64 128 256 512)
set(_zm_icon_files "${ZM_PACKAGING_OUT}/icons/scalable/apps/${ZM_PACKAGE_NAME}.svg")
foreach(size IN LISTS _zm_icon_sizes)
  list(APPEND _zm_icon_files "${ZM_PACKAGING_OUT}/icons/${size}x${size}/apps/${ZM_PACKAGE_NAME}.png")
endforeach()
add_custom_command(OUTPUT ${_zm_icon_files}
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/tools/make_icons.py" --hicolor
          "${ZM_PACKAGING_OUT}/icons" ${ZM_PACKAGE_NAME}
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/make_icons.py"
  COMMENT "Drawing the desktop icons" VERBATIM)

# ---- documentation: the manual page and the changelog, compressed as Debian wants them -----
add_custom_command(OUTPUT "${ZM_PACKAGING_OUT}/${ZM_PACKAGE_NAME}.1.gz" "${ZM_PACKAGING_OUT}/changelog.gz"
  COMMAND gzip -9nc "${ZM_PACKAGING_DIR}/${ZM_PACKAGE_NAME}.1" > "${ZM_PACKAGING_OUT}/${ZM_PACKAGE_NAME}.1.gz"
  COMMAND gzip -9nc "${ZM_PACKAGING_DIR}/changelog" > "${ZM_PACKAGING_OUT}/changelog.gz"
  DEPENDS "${ZM_PACKAGING_DIR}/${ZM_PACKAGE_NAME}.1" "${ZM_PACKAGING_DIR}/changelog"
  COMMENT "Compressing the manual page and the changelog" VERBATIM)
add_custom_target(zm_desktop_files ${_zm_icons_all}
  DEPENDS ${_zm_icon_files} "${ZM_PACKAGING_OUT}/${ZM_PACKAGE_NAME}.1.gz" "${ZM_PACKAGING_OUT}/changelog.gz")

# ---- install rules -------------------------------------------------------------------------
install(TARGETS zeltmoriva-tracker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Where a packaged build looks for them: <prefix>/share/zeltmoriva-tracker (src/utils/paths.cpp).
install(FILES resources/icon.png resources/logo.png "${CMAKE_BINARY_DIR}/generated/certs/cacert.pem"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/${ZM_PACKAGE_NAME})
install(FILES "${ZM_PACKAGING_DIR}/${ZM_DESKTOP_ID}.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${ZM_PACKAGING_DIR}/${ZM_DESKTOP_ID}.metainfo.xml" DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY "${ZM_PACKAGING_OUT}/icons/" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES "${ZM_PACKAGING_OUT}/${ZM_PACKAGE_NAME}.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${ZM_PACKAGING_DIR}/copyright" "${ZM_PACKAGING_OUT}/changelog.gz"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ZM_PACKAGE_NAME})

# ---- the Debian package --------------------------------------------------------------------
if(PROJECT_VERSION_PATCH STREQUAL "")
  set(_zm_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0")
else()
  set(_zm_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZM_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${_zm_version})
set(CPACK_PACKAGE_VENDOR "ZeltMoriva")
set(CPACK_PACKAGE_CONTACT "ZeltMoriva Tracker maintainers <maintainers@zeltmoriva.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop time tracker for ZeltMoriva accounts")
set(CPACK_PACKAGE_DESCRIPTION_FILE "${ZM_PACKAGING_DIR}/description.txt")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://tracker.zeltmoriva.example")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${ZM_PACKAGE_NAME})
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The remembered sign-in needs a Secret Service provider, reached over D-Bus at run time.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Directories the package shares with others stay owned by their packages.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
