# Runs at install time (see NbInstall.cmake): writes the launcher, the KDE service menu, the
# Nautilus scripts and the Nautilus extension with the installed program's absolute path in place of the bare
# "nimbrel-storage" of the templates in packaging/, then installs them. Expects nb_packaging,
# nb_staging and nb_bundle from NbInstall.cmake.

set(nb_program "${CMAKE_INSTALL_PREFIX}/bin/nimbrel-storage")
if(nb_program MATCHES "[\r\n\t%\\]")
  message(FATAL_ERROR "install: the prefix ${CMAKE_INSTALL_PREFIX} holds a tab, a line break, "
                      "a % sign or a backslash, which a launcher's command line can't carry")
endif()

# A desktop entry's Exec argument: always quoted, with ", ` and $ escaped inside the quotes, then
# every backslash doubled for the key file's own string escapes.
set(nb_exec "${nb_program}")
string(REPLACE "\"" "\\\"" nb_exec "${nb_exec}")
string(REPLACE "`" "\\`" nb_exec "${nb_exec}")
string(REPLACE "\$" "\\\$" nb_exec "${nb_exec}")
set(nb_exec "\"${nb_exec}\"")
string(REPLACE "\\" "\\\\" nb_exec "${nb_exec}")

# A shell word: single-quoted, a ' closing, escaped and reopening.
string(REPLACE "'" "'\\''" nb_shell "${nb_program}")
set(nb_shell "'${nb_shell}'")

function(nb_stage_with_program template staged token replacement)
  file(READ "${template}" text)
  string(FIND "${text}" "${token}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "install: ${template} no longer starts the program with \"${token}\"")
  endif()
  string(REPLACE "${token}" "${replacement}" text "${text}")
  file(WRITE "${staged}" "${text}")
endfunction()

# A Python string literal (the prefix holds no backslash or line break, checked above).
string(REPLACE "\"" "\\\"" nb_python "${nb_program}")
set(nb_python "\"${nb_python}\"")

# A folder of this run's own: two installs from one build may run at once.
string(RANDOM LENGTH 12 nb_run)
set(nb_staging "${nb_staging}/${nb_run}")
file(MAKE_DIRECTORY "${nb_staging}/applications" "${nb_staging}/servicemenus"
     "${nb_staging}/nautilus" "${nb_staging}/nautilus-python" "${nb_staging}/systemd")

nb_stage_with_program("${nb_packaging}/nimbrel-storage.desktop"
                      "${nb_staging}/applications/nimbrel-storage.desktop"
                      "\nExec=nimbrel-storage" "\nExec=${nb_exec}")
nb_stage_with_program("${nb_packaging}/file-manager/kde/nimbrel-storage-pin.desktop"
                      "${nb_staging}/servicemenus/nimbrel-storage-pin.desktop"
                      "\nExec=nimbrel-storage" "\nExec=${nb_exec}")
file(GLOB nb_nautilus_scripts "${nb_packaging}/file-manager/nautilus/*")
foreach(script ${nb_nautilus_scripts})
  get_filename_component(name "${script}" NAME)
  nb_stage_with_program("${script}" "${nb_staging}/nautilus/${name}"
                        "\nexec nimbrel-storage " "\nexec ${nb_shell} ")
endforeach()

nb_stage_with_program("${nb_packaging}/file-manager/nautilus-python/nimbrel_storage.py"
                      "${nb_staging}/nautilus-python/nimbrel_storage.py"
                      "\nPROGRAM = \"nimbrel-storage\"\n" "\nPROGRAM = ${nb_python}\n")

# The drive's bridge unit runs the installed bridge script. A unit file's argument: double-quoted,
# with " escaped, and % and $ doubled for systemd's own specifiers and variables.
set(nb_bridge_script "${CMAKE_INSTALL_PREFIX}/${nb_bundle}/Resources/scripts/drive-bridge.sh")
string(REPLACE "\"" "\\\"" nb_unit_arg "${nb_bridge_script}")
string(REPLACE "%" "%%" nb_unit_arg "${nb_unit_arg}")
string(REPLACE "\$" "\$\$" nb_unit_arg "${nb_unit_arg}")
nb_stage_with_program("${nb_packaging}/systemd/nimbrel-storage-drive.service"
                      "${nb_staging}/systemd/nimbrel-storage-drive.service"
                      "@NB_BRIDGE_SCRIPT@" "\"${nb_unit_arg}\"")
# $XDG_DATA_HOME/systemd/user (~/.local/share) and /usr/local/share/systemd/user are both among
# the folders the user's manager reads.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/systemd/user" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${nb_staging}/systemd/nimbrel-storage-drive.service")

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${nb_staging}/applications/nimbrel-storage.desktop")
# KIO reads a service menu outside the system's folders only when it is executable.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/kio/servicemenus" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                 WORLD_EXECUTE
     FILES "${nb_staging}/servicemenus/nimbrel-storage-pin.desktop")
file(GLOB nb_staged_scripts "${nb_staging}/nautilus/*")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/nautilus/scripts" TYPE PROGRAM
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                 WORLD_EXECUTE
     FILES ${nb_staged_scripts})
# nautilus-python loads extensions from every data folder; the extension stays quiet for a user
# who has the scripts in their own folder.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/nautilus-python/extensions" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${nb_staging}/nautilus-python/nimbrel_storage.py")
file(REMOVE_RECURSE "${nb_staging}")
