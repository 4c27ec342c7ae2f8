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

# tonvexa_sanitizer_defaults(): gives every executable defined so far the
# options of cmake/sanitizer_defaults.cpp (run at the end of the top-level
# CMakeLists, when every target exists).
function(tonvexa_sanitizer_defaults)
  if(NOT (TONVEXA_SANITIZE OR TONVEXA_TSAN))
    return()
  endif()
  set(_dirs ${PROJECT_SOURCE_DIR})
  set(_executables "")
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS _targets)
      get_target_property(_type ${t} TYPE)
      if(_type STREQUAL "EXECUTABLE")
        list(APPEND _executables ${t})
      endif()
    endforeach()
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
  endwhile()
  set(_source ${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.cpp)
  set_property(SOURCE ${_source} TARGET_DIRECTORY ${_executables} APPEND PROPERTY COMPILE_DEFINITIONS
    TONVEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    $<$<BOOL:${TONVEXA_SANITIZE}>:TONVEXA_ASAN_DEFAULTS>
    $<$<BOOL:${TONVEXA_TSAN}>:TONVEXA_TSAN_DEFAULTS>)
  foreach(t IN LISTS _executables)
    target_sources(${t} PRIVATE ${_source})
  endforeach()
endfunction()
