# Every target of the project compiles with warnings as errors.
function(vxl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wformat=2 -Wno-format-nonliteral)
endfunction()
