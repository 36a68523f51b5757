# Packages of the default build: cpack -G DEB and cpack -G TGZ in the build
# directory, or the package workflow. The user commands go to bin/, the
# other builds to libexec/exec-tid-check/, where the runner and the kernel
# tool look for them.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME copyright)

set(CPACK_PACKAGE_NAME exec-tid-check)
set(CPACK_PACKAGE_VENDOR "The exec-tid-check developers")
set(CPACK_PACKAGE_CONTACT "The exec-tid-check developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "checks that an exec from a non-main thread keeps the PID and makes the execing thread the leader")
set(CPACK_PACKAGE_DESCRIPTION
    "exec-tid-check is a self-checking test program for Linux: a thread other than the main thread of a multi-threaded process calls execv, and the new image checks that the process kept its PID and that its only thread has a thread ID equal to it. exec-tid-check-run runs every build of it many times and reports in TAP; exec-tid-check-kernel boots a kernel image under qemu-system and checks the promise there.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES OFF)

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
