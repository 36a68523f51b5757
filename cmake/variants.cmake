# The builds of the program. Every build uses the same sources; they differ
# only in compiler, flags and toolchain, all of which live here.
include(CheckCSourceCompiles)
include(CheckCXXSourceCompiles)

set(EXEC_TID_CHECK_SOURCES
    ${PROJECT_SOURCE_DIR}/src/main.cpp
    ${PROJECT_SOURCE_DIR}/src/launcher.cpp
    ${PROJECT_SOURCE_DIR}/src/verifier.cpp)
# The scenario launcher: other arrangements of threads before the exec of
# a build of the program. It is built wherever that build is, as NAME's
# twin exec-tid-check-scenario-SUFFIX beside exec-tid-check-SUFFIX.
set(EXEC_TID_CHECK_SCENARIO_SOURCES
    ${PROJECT_SOURCE_DIR}/src/scenario/main.cpp
    ${PROJECT_SOURCE_DIR}/src/scenario/threads.cpp
    ${PROJECT_SOURCE_DIR}/src/scenario/arrangements.cpp)

# The C++ runtime stays out: no exceptions, no RTTI, and the C driver links,
# so the program loads libc alone.
set(EXEC_TID_CHECK_PROGRAM_FLAGS -fno-exceptions -fno-rtti)

# The user commands go to bin/; the other builds, which the runner and the
# kernel tool find there, are no commands of their own.
set(EXEC_TID_CHECK_LIBEXEC_DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/exec-tid-check)

# exec_tid_check_installed(NAME [LIBEXEC] [TOOL] SOURCES ...
# [COMPILE_OPTIONS ...] [LINK_OPTIONS ...]) defines a program that is
# installed (a user command, or with LIBEXEC a build that the runner finds),
# placed in bin/ of the build tree beside the others. A build of the
# program is made without the C++ runtime; a TOOL is C++ with its standard
# library, linked by the C++ driver.
function(exec_tid_check_installed name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "LIBEXEC;TOOL" "" "SOURCES;COMPILE_OPTIONS;LINK_OPTIONS")
  add_executable(${name} ${ARG_SOURCES})
  set(language C)
  set(flags ${EXEC_TID_CHECK_PROGRAM_FLAGS})
  if(ARG_TOOL)
    set(language CXX)
    set(flags)
  endif()
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE ${language}
                        RUNTIME_OUTPUT_DIRECTORY ${EXEC_TID_CHECK_BIN_DIR})
  target_compile_options(${name} PRIVATE ${EXEC_TID_CHECK_WARNINGS}
                         ${flags} ${ARG_COMPILE_OPTIONS})
  target_link_options(${name} PRIVATE ${ARG_LINK_OPTIONS})
  set(destination ${CMAKE_INSTALL_BINDIR})
  if(ARG_LIBEXEC)
    set(destination ${EXEC_TID_CHECK_LIBEXEC_DESTINATION})
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${destination})
endfunction()

# exec_tid_check_tool_parts(NAME SOURCE...) defines the static library of
# a tool's code but its main: the tool links it, and so do the fuzz
# targets, which reach its parsers as the tool does.
function(exec_tid_check_tool_parts name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${EXEC_TID_CHECK_WARNINGS}
                         ${EXEC_TID_CHECK_SANITIZE_FLAGS})
  target_link_libraries(${name} PUBLIC exec-tid-check-base)
  target_compile_definitions(${name} PRIVATE
                             EXEC_TID_CHECK_VERSION="${PROJECT_VERSION}")
  exec_tid_check_tidy(${name})
endfunction()

# exec_tid_check_headers_alone(PARTS HEADER...) compiles each header of a
# tool on its own, with the include directories of its PARTS library and
# the tools' warnings: a header that leans on what an includer happened to
# include before it fails the build.
function(exec_tid_check_headers_alone parts)
  set(sources)
  foreach(header IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "${header}" name)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/headers_alone/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(${parts}-headers-alone OBJECT ${sources})
  target_link_libraries(${parts}-headers-alone PRIVATE ${parts})
  target_compile_options(${parts}-headers-alone PRIVATE
                         ${EXEC_TID_CHECK_WARNINGS})
endfunction()

# exec_tid_check_program(NAME [LIBEXEC] [COMPILE_OPTIONS ...]
# [LINK_OPTIONS ...]) defines one build of the program for the host
# compiler.
function(exec_tid_check_program name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "LIBEXEC" "" "COMPILE_OPTIONS;LINK_OPTIONS")
  set(libexec)
  if(ARG_LIBEXEC)
    set(libexec LIBEXEC)
  endif()
  exec_tid_check_installed(${name} ${libexec} SOURCES ${EXEC_TID_CHECK_SOURCES}
    COMPILE_OPTIONS ${ARG_COMPILE_OPTIONS}
    LINK_OPTIONS ${ARG_LINK_OPTIONS} -pthread)
  exec_tid_check_scenario_name(${name} scenario)
  exec_tid_check_installed(${scenario} ${libexec} SOURCES ${EXEC_TID_CHECK_SCENARIO_SOURCES}
    COMPILE_OPTIONS ${ARG_COMPILE_OPTIONS}
    LINK_OPTIONS ${ARG_LINK_OPTIONS} -pthread)
endfunction()

# exec_tid_check_scenario_name(NAME VARIABLE): the scenario launcher that
# goes with the build NAME, exec-tid-check-scenario-SUFFIX for
# exec-tid-check-SUFFIX, into VARIABLE.
function(exec_tid_check_scenario_name name variable)
  string(REGEX REPLACE "^exec-tid-check" "exec-tid-check-scenario" scenario ${name})
  set(${variable} ${scenario} PARENT_SCOPE)
endfunction()

# exec_tid_check_host_variant(NAME DESCRIPTION LIBC FLAG...) defines the
# build NAME, linked with LIBC (glibc or musl), with FLAG... for compiling
# and linking, when the host toolchain can
# build a threaded program with them the way the real build does (the C++
# compiler on C headers, the C driver linking); otherwise says so in one
# line.
function(exec_tid_check_host_variant name description libc)
  set(flags ${ARGN})
  string(MAKE_C_IDENTIFIER "${name}" probe)
  set(probe_source [[
    #include <pthread.h>
    #include <stdio.h>
    #include <stdlib.h>
    #include <sys/syscall.h>
    #include <unistd.h>
    static void *run(void *arg) { return arg; }
    int main(void) {
      pthread_t thread;
      char *text;
      if (asprintf(&text, "%ld", syscall(SYS_gettid)) < 0) exit(1);
      return pthread_create(&thread, 0, run, 0);
    }]])
  # These flags reach both the compile and the link of a probe.
  string(REPLACE ";" " " CMAKE_REQUIRED_FLAGS "${flags}")
  set(CMAKE_REQUIRED_LINK_OPTIONS -pthread)
  set(CMAKE_REQUIRED_QUIET ON)
  # Probed at every configure, so a toolchain installed later is found.
  unset(EXEC_TID_CHECK_COMPILES_${probe} CACHE)
  unset(EXEC_TID_CHECK_LINKS_${probe} CACHE)
  block()
    set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    check_cxx_source_compiles("${probe_source}" EXEC_TID_CHECK_COMPILES_${probe})
  endblock()
  check_c_source_compiles("${probe_source}" EXEC_TID_CHECK_LINKS_${probe})
  if(NOT EXEC_TID_CHECK_COMPILES_${probe} OR NOT EXEC_TID_CHECK_LINKS_${probe})
    message(STATUS "${name}: not built, the toolchain for ${description} is missing")
    return()
  endif()
  exec_tid_check_program(${name} LIBEXEC COMPILE_OPTIONS ${flags} LINK_OPTIONS ${flags})
  set_property(TARGET ${name} PROPERTY EXEC_TID_CHECK_FLAGS ${flags})
  set_property(TARGET ${name} PROPERTY EXEC_TID_CHECK_LIBC ${libc})
  set_property(GLOBAL APPEND PROPERTY EXEC_TID_CHECK_VARIANTS ${name})
endfunction()

# The musl toolchain: the host compiler with musl's own specs file, which
# puts musl's C headers in place of the system's.
find_file(EXEC_TID_CHECK_MUSL_SPECS musl-gcc.specs
  PATHS /usr/lib/musl/lib /usr/local/musl/lib
  PATH_SUFFIXES ${CMAKE_LIBRARY_ARCHITECTURE}-linux-musl x86_64-linux-musl
  HINTS /usr/lib)

# Debian's gcc-multilib, which links /usr/include/asm to the host's kernel
# headers, conflicts with the cross compilers; g++-12-multilib alone lacks
# that link, so a 32-bit build looks for <asm/...> there last.
set(EXEC_TID_CHECK_X86_32_FLAGS -m32)
set(EXEC_TID_CHECK_X32_FLAGS -mx32 -static)
if(IS_DIRECTORY /usr/include/x86_64-linux-gnu/asm AND NOT EXISTS /usr/include/asm)
  list(APPEND EXEC_TID_CHECK_X86_32_FLAGS -idirafter /usr/include/x86_64-linux-gnu)
  list(APPEND EXEC_TID_CHECK_X32_FLAGS -idirafter /usr/include/x86_64-linux-gnu)
endif()

# exec_tid_check_cross_variant(ARCH TRIPLET PROCESSOR BITS) builds the program
# for ARCH, statically linked, with the cross compiler TRIPLET-g++ through
# cmake/toolchains/linux-gnu.cmake, as a build of its own (so no host flag
# leaks into it), and places it at bin/exec-tid-check-ARCH, with the runner
# for a guest of that architecture at bin/exec-tid-check-run-ARCH, and its
# fault twin at fault-twins/exec-tid-check-ARCH-faults. Without
# the cross compiler it says so in one line.
include(ExternalProject)
# The six cross builds run side by side with the host's, each its own
# build: at ninja's default of every core plus two apiece they ran over a
# hundred compilers at once on 15 cores, past what 24 GiB holds. Each takes
# a third of the cores (two at the least) instead.
cmake_host_system_information(RESULT EXEC_TID_CHECK_CORES QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR EXEC_TID_CHECK_CROSS_JOBS "${EXEC_TID_CHECK_CORES} / 3")
if(EXEC_TID_CHECK_CROSS_JOBS LESS 2)
  set(EXEC_TID_CHECK_CROSS_JOBS 2)
endif()
function(exec_tid_check_cross_variant arch triplet processor bits)
  set(name exec-tid-check-${arch})
  find_program(EXEC_TID_CHECK_${arch}_CXX ${triplet}-g++)
  find_program(EXEC_TID_CHECK_${arch}_CC ${triplet}-gcc)
  if(NOT EXEC_TID_CHECK_${arch}_CXX OR NOT EXEC_TID_CHECK_${arch}_CC)
    message(STATUS "${name}: not built, ${triplet}-g++ (g++-${triplet}) is missing")
    return()
  endif()
  set(output ${EXEC_TID_CHECK_BIN_DIR}/${name})
  set(runner ${EXEC_TID_CHECK_BIN_DIR}/exec-tid-check-run-${arch})
  set(twin ${EXEC_TID_CHECK_TWIN_DIR}/${name}-faults)
  exec_tid_check_scenario_name(${name} scenario_name)
  set(scenario ${EXEC_TID_CHECK_BIN_DIR}/${scenario_name})
  ExternalProject_Add(${name}-build
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${PROJECT_BINARY_DIR}/cross/${arch}
    CMAKE_ARGS
      -G ${CMAKE_GENERATOR}
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/linux-gnu.cmake
      -DEXEC_TID_CHECK_TRIPLET=${triplet}
      -DEXEC_TID_CHECK_PROCESSOR=${processor}
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DEXEC_TID_CHECK_WERROR=${EXEC_TID_CHECK_WERROR}
      -DEXEC_TID_CHECK_LINK_STATIC=ON
      -DEXEC_TID_CHECK_TESTS=OFF
      -DEXEC_TID_CHECK_VARIANTS=OFF
      -DEXEC_TID_CHECK_BENCH=OFF
      -DEXEC_TID_CHECK_FAULT_TWIN=ON
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel ${EXEC_TID_CHECK_CROSS_JOBS}
                  --target exec-tid-check exec-tid-check-scenario exec-tid-check-run
                           exec-tid-check-faults
    INSTALL_COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/bin/exec-tid-check ${output}
            COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/bin/exec-tid-check-scenario
                    ${scenario}
            COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/bin/exec-tid-check-run ${runner}
            COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/fault-twins/exec-tid-check-faults
                    ${twin}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${output} ${scenario} ${runner} ${twin})
  install(PROGRAMS ${output} ${scenario} ${runner}
          DESTINATION ${EXEC_TID_CHECK_LIBEXEC_DESTINATION})
  # The host's strip cannot read these files: a stripped install (the
  # packages) strips them with their own toolchain's.
  set(installed_names ${name} ${scenario_name} exec-tid-check-run-${arch})
  find_program(EXEC_TID_CHECK_${arch}_STRIP ${triplet}-strip)
  if(EXEC_TID_CHECK_${arch}_STRIP)
    list(TRANSFORM installed_names
         PREPEND "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${EXEC_TID_CHECK_LIBEXEC_DESTINATION}/"
         OUTPUT_VARIABLE installed)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${EXEC_TID_CHECK_${arch}_STRIP}\" ${installed}
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
  else()
    message(STATUS "${name}: installed unstripped, ${triplet}-strip is missing")
    list(TRANSFORM installed_names PREPEND ${EXEC_TID_CHECK_LIBEXEC_DESTINATION}/
         OUTPUT_VARIABLE installed)
    set_property(GLOBAL APPEND PROPERTY EXEC_TID_CHECK_UNSTRIPPED ${installed})
  endif()
  set_property(GLOBAL APPEND PROPERTY EXEC_TID_CHECK_CROSS_VARIANTS ${arch})
  set_property(GLOBAL PROPERTY EXEC_TID_CHECK_ELF_CLASS_${arch} ${bits})
  # Every TRIPLET is a linux-gnu one: glibc.
  set_property(GLOBAL PROPERTY EXEC_TID_CHECK_LIBC_${arch} glibc)
endfunction()

# The calls that the fault shim takes over. A fault twin's linker wraps each
# (--wrap=CALL), so that the program's references reach the shim's
# __wrap_CALL.
set(EXEC_TID_CHECK_WRAPPED_CALLS pthread_attr_init pthread_attr_setdetachstate
    pthread_create pthread_attr_destroy pthread_join asprintf __asprintf_chk execv)
# Where the twins land: beside no installed program, so that no runner
# takes one for a build.
set(EXEC_TID_CHECK_TWIN_DIR ${PROJECT_BINARY_DIR}/fault-twins)

# exec_tid_check_fault_twin(NAME [COMPILE_OPTIONS ...] [LINK_OPTIONS ...])
# defines NAME, a test program for a statically linked build: the program's
# sources and the fault shim, linked with every wrapped call. It is never
# installed.
function(exec_tid_check_fault_twin name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "COMPILE_OPTIONS;LINK_OPTIONS")
  add_executable(${name} ${EXEC_TID_CHECK_SOURCES}
                 ${PROJECT_SOURCE_DIR}/tests/faults/fault_shim.c)
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C
                        RUNTIME_OUTPUT_DIRECTORY ${EXEC_TID_CHECK_TWIN_DIR})
  target_compile_definitions(${name} PRIVATE
                             $<$<COMPILE_LANGUAGE:C>:EXEC_TID_CHECK_FAULT_WRAP>)
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${EXEC_TID_CHECK_WARNINGS} ${EXEC_TID_CHECK_PROGRAM_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Werror=implicit>
    ${ARG_COMPILE_OPTIONS})
  list(TRANSFORM EXEC_TID_CHECK_WRAPPED_CALLS PREPEND "--wrap=" OUTPUT_VARIABLE wraps)
  string(REPLACE ";" "," wraps "${wraps}")
  target_link_options(${name} PRIVATE ${ARG_LINK_OPTIONS} -pthread LINKER:${wraps})
endfunction()

# exec_tid_check_x86_32_twin(TARGET NAME) builds NAME from the sources of
# TARGET and of the static libraries it links, again, with the x86-32
# build's flags and linked statically, beside the other builds and
# installed with them: the guest runner of a 32-bit x86 kernel. Only where
# the multilib toolchain links a static threaded C++ program; otherwise it
# says so in one line.
function(exec_tid_check_x86_32_twin target name)
  if(EXEC_TID_CHECK_SANITIZE OR CMAKE_CROSSCOMPILING OR NOT EXEC_TID_CHECK_VARIANTS)
    return()
  endif()
  string(REPLACE ";" " " CMAKE_REQUIRED_FLAGS "${EXEC_TID_CHECK_X86_32_FLAGS}")
  set(CMAKE_REQUIRED_LINK_OPTIONS -static -pthread)
  set(CMAKE_REQUIRED_QUIET ON)
  unset(EXEC_TID_CHECK_LINKS_STATIC_X86_32_CXX CACHE)
  check_cxx_source_compiles([[
    #include <string>
    #include <thread>
    #include <vector>
    int main(int argc, char **) {
      std::vector<std::string> words(static_cast<unsigned>(argc), "word");
      std::thread worker([] {});
      worker.join();
      return static_cast<int>(words.size()) - 1;
    }]] EXEC_TID_CHECK_LINKS_STATIC_X86_32_CXX)
  if(NOT EXEC_TID_CHECK_LINKS_STATIC_X86_32_CXX)
    message(STATUS "${name}: not built, the toolchain for static 32-bit x86 C++ (g++-12-multilib) is missing")
    return()
  endif()
  set(sources)
  set(includes)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  foreach(part IN ITEMS ${target} ${libraries})
    if(NOT TARGET ${part})
      continue()
    endif()
    get_target_property(type ${part} TYPE)
    # A header-only part (the guest protocol) gives its include path alone.
    if(type STREQUAL INTERFACE_LIBRARY)
      get_target_property(part_includes ${part} INTERFACE_INCLUDE_DIRECTORIES)
      list(APPEND includes ${part_includes})
      continue()
    endif()
    if(NOT part STREQUAL target AND NOT type STREQUAL STATIC_LIBRARY)
      continue()
    endif()
    get_target_property(directory ${part} SOURCE_DIR)
    get_target_property(part_sources ${part} SOURCES)
    # A part built otherwise for a guest's runner, without a library that
    # only the host's tool needs.
    get_target_property(guest_sources ${part} EXEC_TID_CHECK_GUEST_SOURCES)
    if(guest_sources)
      set(part_sources ${guest_sources})
    endif()
    foreach(source IN LISTS part_sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${directory})
      list(APPEND sources ${source})
    endforeach()
    get_target_property(part_includes ${part} INTERFACE_INCLUDE_DIRECTORIES)
    if(part_includes)
      list(APPEND includes ${part_includes})
    endif()
  endforeach()
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_target_property(link_options ${target} LINK_OPTIONS)
  if(NOT link_options)
    set(link_options)
  endif()
  get_target_property(language ${target} LINKER_LANGUAGE)
  get_target_property(definitions ${target} COMPILE_DEFINITIONS)
  if(NOT definitions)
    set(definitions)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${includes})
  target_compile_definitions(${name} PRIVATE ${definitions})
  target_compile_options(${name} PRIVATE ${options} ${EXEC_TID_CHECK_X86_32_FLAGS})
  target_link_options(${name} PRIVATE ${link_options} ${EXEC_TID_CHECK_X86_32_FLAGS}
                      -static -pthread)
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE ${language}
                        RUNTIME_OUTPUT_DIRECTORY ${EXEC_TID_CHECK_BIN_DIR})
  install(TARGETS ${name} RUNTIME DESTINATION ${EXEC_TID_CHECK_LIBEXEC_DESTINATION})
endfunction()
