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
