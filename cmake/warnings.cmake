# Every target of the project compiles with warnings as errors.
function(vxl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wformat=2 -Wno-format-nonliteral)
  # gcc 12 warns falsely (-Wrestrict) on std::string's own copies once they
  # are inlined at -O2 and above (gcc bug 105329, fixed in gcc 13): the
  # warning then names libstdc++'s memcpy, never our code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
endfunction()

# Targets whose arithmetic on sizes, addresses and bytes is checked
# (-Wconversion, -Wsign-conversion): every narrowing and every change of
# sign there is written out as a cast or avoided by a fitting type.
function(vxl_conversion_warnings target)
  target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion)
endfunction()
