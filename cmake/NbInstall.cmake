# Installs the application onto the desktop:
#
#   cmake --install build --prefix ~/.local      (or /usr/local, with DESTDIR for a package)
#
#   lib/nimbrel-storage/bin/                      the programs, as in the built bundle
#   lib/nimbrel-storage/lib/                      the modules they load on first use
#   lib/nimbrel-storage/Resources/scripts/        the scripts folder beside them
#   bin/nimbrel-storage                           a link to the application
#   share/applications/nimbrel-storage.desktop    the launcher with its three actions
#   share/icons/hicolor/256x256/apps/nimbrel-storage.png
#   share/nautilus/scripts/                       "Pin in Nimbrel Drive", "Evict from Nimbrel Drive"
#   share/kio/servicemenus/nimbrel-storage-pin.desktop
#   share/nautilus-python/extensions/nimbrel_storage.py   the same two entries for system installs
#
# The programs keep the bundle's layout because each finds the scripts and its siblings relative
# to its own executable. The launcher, the service menu and the Nautilus scripts name the
# installed program by its absolute path: a desktop session's PATH often lacks ~/.local/bin.

set(NB_INSTALL_BUNDLE lib/nimbrel-storage)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(nb_programs nimbrel-storage nimbrel-storage-helper nimbrel-storage-fs
                nimbrel-storage-supervisor)
foreach(program ${nb_programs})
  if(NOT TARGET ${program})
    message(FATAL_ERROR "install: the program ${program} is not built")
  endif()
endforeach()
install(TARGETS ${nb_programs} RUNTIME DESTINATION ${NB_INSTALL_BUNDLE}/bin)
install(TARGETS ${NB_MODULES} LIBRARY DESTINATION ${NB_INSTALL_BUNDLE}/lib)
install(DIRECTORY ${NB_BUNDLE_SCRIPTS}/ DESTINATION ${NB_INSTALL_BUNDLE}/Resources/scripts
        USE_SOURCE_PERMISSIONS)

# bin/nimbrel-storage: a relative link, so it holds under any prefix and DESTDIR.
set(nb_launcher ${CMAKE_BINARY_DIR}/install/bin/nimbrel-storage)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install/bin)
file(CREATE_LINK ../${NB_INSTALL_BUNDLE}/bin/nimbrel-storage ${nb_launcher} SYMBOLIC)
install(PROGRAMS ${nb_launcher} DESTINATION bin)

# The packaged icon is a link into the application's icons: install the file it names.
get_filename_component(nb_icon
    ${CMAKE_SOURCE_DIR}/packaging/icons/hicolor/256x256/apps/nimbrel-storage.png REALPATH)
install(FILES ${nb_icon} DESTINATION share/icons/hicolor/256x256/apps
        RENAME nimbrel-storage.png)

# The files that start the application get its installed path, known only at install time
# (--prefix may differ from the configured prefix).
set(nb_install_packaging ${CMAKE_SOURCE_DIR}/packaging)
set(nb_install_staging ${CMAKE_BINARY_DIR}/install/staging)
install(CODE "
  set(nb_packaging \"${nb_install_packaging}\")
  set(nb_staging \"${nb_install_staging}\")
  set(nb_bundle \"${NB_INSTALL_BUNDLE}\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/NbInstallLaunchers.cmake)
