# Compiler warnings and sanitizer switches shared by every target.
add_compile_options(-Wall -Wextra)
if(TONVEXA_WERROR)
  add_compile_options(-Werror)
endif()

if(TONVEXA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TONVEXA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Fuzz builds instrument every library for coverage, not only the fuzz
# targets' own files: without it libFuzzer is blind inside the code it tests.
if(TONVEXA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
