find_package(GTest REQUIRED)
include(GoogleTest)

set(NB_TEST_FIXTURES ${CMAKE_SOURCE_DIR}/tests/fixtures)
# The volumes folder of every test run (NIMBREL_STORAGE_VOLUMES_DIR); the realmount wrapper puts
# a private tmpfs over it. Tests name paths in it as NB_TEST_VOLUMES "/NimbrelDrive".
set(NB_TEST_VOLUMES ${CMAKE_BINARY_DIR}/test-volumes)

# nb_add_test_suites(<subsystem> <libraries...>)
# Builds one test executable per label folder under tests/<subsystem>/:
#   unit/         fast, no outside state
#   integration/  real processes, sockets, files
#   realmount/    FUSE / rclone mounts, run inside a private mount namespace with a tmpfs over
#                 the test volumes folder
#   keyring/      libsecret, run inside dbus-run-session with an unlocked gnome-keyring
#   ui/           Qt, offscreen
# Every executable also links tests/support (shared fixtures).
function(nb_add_test_suites sub)
  foreach(label unit integration realmount keyring ui)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${sub}/${label}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    set(exe nb_${sub}_${label}_tests)
    add_executable(${exe} ${srcs})
    target_link_libraries(${exe} PRIVATE nb_test_support nb_build_tree_modules nb_build_supervisor
      ${ARGN})
    target_compile_definitions(${exe} PRIVATE
      NB_TEST_FIXTURES="${NB_TEST_FIXTURES}"
      NB_BUNDLE_DIR="${NB_BUNDLE_DIR}"
      NB_BUILD_DIR="${CMAKE_BINARY_DIR}"
      NB_TEST_VOLUMES="${NB_TEST_VOLUMES}")
    set(wrapper "")
    # A real mount's end-to-end runs (two accounts, restarts) take minutes.
    set(timeout 300)
    if(label STREQUAL "realmount")
      set(timeout 900)
      set(wrapper ${NB_TEST_FIXTURES}/in-mount-namespace.sh)
    elseif(label STREQUAL "keyring")
      set(wrapper ${NB_TEST_FIXTURES}/with-keyring.sh)
    endif()
    if(wrapper)
      set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${wrapper})
    endif()
    gtest_discover_tests(${exe}
      TEST_PREFIX "${sub}."
      PROPERTIES LABELS ${label} TIMEOUT ${timeout}
        ENVIRONMENT "NIMBREL_STORAGE_VOLUMES_DIR=${NB_TEST_VOLUMES}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
