# Warnings for every target of this project; errors in the presets CI uses.
set(EXEC_TID_CHECK_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wcast-qual -Wformat=2 -Wundef -Wnull-dereference -Wold-style-cast)
if(EXEC_TID_CHECK_WERROR)
  list(APPEND EXEC_TID_CHECK_WARNINGS -Werror)
endif()

set(EXEC_TID_CHECK_SANITIZE_FLAGS "")
if(EXEC_TID_CHECK_SANITIZE)
  set(EXEC_TID_CHECK_SANITIZE_FLAGS
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()
# The fuzz targets' libFuzzer follows the coverage of everything they link.
if(EXEC_TID_CHECK_FUZZ)
  set(EXEC_TID_CHECK_SANITIZE_FLAGS
      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
endif()

# clang-tidy on the tools and their base, as they compile, with the checks
# of the tree's one .clang-tidy, at its root; its warnings are errors.
option(EXEC_TID_CHECK_CLANG_TIDY "Run clang-tidy on the tools as they compile" OFF)
set(EXEC_TID_CHECK_CLANG_TIDY_COMMAND "")
if(EXEC_TID_CHECK_CLANG_TIDY AND NOT CMAKE_CROSSCOMPILING)
  find_program(EXEC_TID_CHECK_CLANG_TIDY_PROGRAM NAMES clang-tidy-14 clang-tidy REQUIRED)
  set(EXEC_TID_CHECK_CLANG_TIDY_COMMAND ${EXEC_TID_CHECK_CLANG_TIDY_PROGRAM} --quiet)
endif()

# exec_tid_check_tidy(TARGET...): those targets' C++ goes through clang-tidy.
function(exec_tid_check_tidy)
  if(EXEC_TID_CHECK_CLANG_TIDY_COMMAND)
    set_target_properties(${ARGN} PROPERTIES CXX_CLANG_TIDY "${EXEC_TID_CHECK_CLANG_TIDY_COMMAND}")
  endif()
endfunction()
