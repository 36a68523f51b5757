# The program's sources, shared by every build of it.
set(EXEC_TID_CHECK_SOURCES
    ${PROJECT_SOURCE_DIR}/src/main.cpp
    ${PROJECT_SOURCE_DIR}/src/launcher.cpp
    ${PROJECT_SOURCE_DIR}/src/verifier.cpp)

# The C++ runtime stays out: no exceptions, no RTTI, and the C driver links,
# so the program loads libc alone.
set(EXEC_TID_CHECK_PROGRAM_FLAGS -fno-exceptions -fno-rtti)

# exec_tid_check_program(NAME [COMPILE_OPTIONS ...] [LINK_OPTIONS ...])
# defines one build of the program for the host toolchain.
function(exec_tid_check_program name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "COMPILE_OPTIONS;LINK_OPTIONS")
  add_executable(${name} ${EXEC_TID_CHECK_SOURCES})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
  target_compile_options(${name} PRIVATE ${EXEC_TID_CHECK_WARNINGS}
                         ${EXEC_TID_CHECK_PROGRAM_FLAGS} ${ARG_COMPILE_OPTIONS})
  target_link_options(${name} PRIVATE ${ARG_LINK_OPTIONS})
  find_package(Threads REQUIRED)
  target_link_libraries(${name} PRIVATE Threads::Threads)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
