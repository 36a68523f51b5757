# Cross build for Linux with one of Debian's cross compilers, named by the
# target's triplet: -DEXEC_TID_CHECK_TRIPLET=aarch64-linux-gnu (the compiler
# aarch64-linux-gnu-g++, the root /usr/aarch64-linux-gnu) and
# -DEXEC_TID_CHECK_PROCESSOR=aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${EXEC_TID_CHECK_PROCESSOR})
set(CMAKE_C_COMPILER ${EXEC_TID_CHECK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${EXEC_TID_CHECK_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${EXEC_TID_CHECK_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The probes that CMake compiles read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EXEC_TID_CHECK_TRIPLET
     EXEC_TID_CHECK_PROCESSOR)
