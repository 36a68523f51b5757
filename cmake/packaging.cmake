# Packages of the default build: cpack -G DEB and cpack -G TGZ in the build
# directory, or the package workflow. The user commands go to bin/, the
# other builds to libexec/exec-tid-check/, where the runner and the kernel
# tool look for them.
set(package_sources ${PROJECT_SOURCE_DIR}/cmake/package)
set(package_files ${PROJECT_BINARY_DIR}/package)

set(CPACK_PACKAGE_NAME exec-tid-check)
set(CPACK_PACKAGE_VENDOR "exec-tid-check developers")
# The project's own address, not a person's.
set(CPACK_PACKAGE_CONTACT "exec-tid-check developers <developers@exec-tid-check.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "check that an exec from a non-main thread keeps the PID")
# Lines of at most 80 characters: the Debian control file keeps them as
# they are.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "When a thread other than the main thread of a multi-threaded process"
  "calls execv, the process keeps its PID, and the thread that did the exec"
  "goes on as the new image's only thread, with a thread ID equal to that PID."
  "exec-tid-check checks that promise of the kernel and its threads library,"
  "built for x86-64, x86-32, x32, static glibc, musl, aarch64, riscv64,"
  "armhf, ppc64le, mips64el and s390x."
  ""
  "exec-tid-check-run runs every build many times, judges each run from"
  "outside and reports in TAP; exec-tid-check-kernel boots a kernel image"
  "under qemu-system with the runner as the guest's init and checks there.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB TGZ)
# Each installed program is stripped by the strip of its own architecture:
# the host's for the host's builds, a cross toolchain's for its build.
set(CPACK_STRIP_FILES ON)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME copyright)

# A native package's changelog, compressed as Debian wants it. Its newest
# entry must be this version.
file(STRINGS ${package_sources}/changelog.in changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^exec-tid-check \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/package/changelog.in has no entry for ${PROJECT_VERSION} "
                      "at its top: ${changelog_head}")
endif()
configure_file(${package_sources}/changelog.in ${package_files}/changelog @ONLY)
add_custom_command(OUTPUT ${package_files}/changelog.gz
  COMMAND gzip -9nkf ${package_files}/changelog
  DEPENDS ${package_files}/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(exec-tid-check-changelog ALL DEPENDS ${package_files}/changelog.gz)
install(FILES ${package_files}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The helper that runs the runner where the kernel hands each cross build to
# qemu-user, through a private binfmt_misc: beside the builds, under a
# name the runner takes for no build, with bash named by its path.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/tests/scripts/run-emulated)
file(READ ${PROJECT_SOURCE_DIR}/tests/scripts/run-emulated run_emulated)
string(REPLACE "#!/usr/bin/env bash\n" "#!/bin/bash\n" run_emulated "${run_emulated}")
file(WRITE ${package_files}/run-emulated "${run_emulated}")
install(PROGRAMS ${package_files}/run-emulated
        DESTINATION ${EXEC_TID_CHECK_LIBEXEC_DESTINATION})

# What lintian is told to accept, each with the reason; a build whose strip
# was missing ships unstripped and says so (the Debian package installs
# under /usr).
file(READ ${package_sources}/lintian-overrides overrides)
# The runner is static only where it is not instrumented; lintian calls an
# override of a tag that it finds on other files (the static helpers) but
# not on the one named a mismatch.
if(NOT EXEC_TID_CHECK_SANITIZE AND NOT EXEC_TID_CHECK_FUZZ)
  string(APPEND overrides
    "# The runner is static so that the same file is a guest's init, alone.\n"
    "exec-tid-check: statically-linked-binary [usr/bin/exec-tid-check-run]\n")
endif()
get_property(unstripped GLOBAL PROPERTY EXEC_TID_CHECK_UNSTRIPPED)
foreach(file IN LISTS unstripped)
  string(APPEND overrides
    "# No strip for this file's architecture where the package was made.\n"
    "exec-tid-check: unstripped-binary-or-object [usr/${file}]\n")
endforeach()
file(CONFIGURE OUTPUT ${package_files}/lintian-overrides CONTENT "${overrides}")
install(FILES ${package_files}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME exec-tid-check)

# The Debian package installs under /usr; its Depends come from the files.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# qemu-user runs the builds for other architectures (through binfmt_misc);
# qemu-system boots the kernels that exec-tid-check-kernel checks.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "qemu-user, qemu-system-x86, qemu-system-arm, qemu-system-ppc, qemu-system-misc, qemu-system-mips")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qemu-user-binfmt")
include(CPack)
