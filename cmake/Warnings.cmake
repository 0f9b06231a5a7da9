# One set of warnings for every target of the project, treated as errors.
add_library(vexlar_warnings INTERFACE)
target_compile_options(vexlar_warnings INTERFACE -Wall -Wextra -Werror)

if(VEXLAR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
