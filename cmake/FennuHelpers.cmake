# Warnings, sanitizers and symbol hygiene shared by every target of ours.
set(FENNU_WARNINGS -Wall -Wextra -Werror)
# GCC 12 at -O3 reports overlapping copies inside std::string's own appends (its bug 105329) in
# code that only joins strings; kept a warning there, not an error, so release builds stand.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND FENNU_WARNINGS -Wno-error=restrict)
endif()
set(FENNU_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
set(FENNU_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)

function(fennu_target_defaults target)
  target_compile_options(${target} PRIVATE ${FENNU_WARNINGS})
  if(FENNU_SANITIZE)
    target_compile_options(${target} PRIVATE ${FENNU_SANITIZER_FLAGS})
    target_link_options(${target} PUBLIC ${FENNU_SANITIZER_FLAGS})
  elseif(FENNU_TSAN)
    target_compile_options(${target} PRIVATE ${FENNU_TSAN_FLAGS})
    target_link_options(${target} PUBLIC ${FENNU_TSAN_FLAGS})
  endif()
endfunction()

# Executables keep the bundled SQLCipher's symbols out of their dynamic symbol table.
function(fennu_executable_defaults target)
  fennu_target_defaults(${target})
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()

# A GoogleTest executable, registered with CTest test by test.
function(fennu_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  fennu_executable_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# Tells each test of the calling folder its time limit (FENNU_TEST_TIMEOUT, from its TIMEOUT): the
# harnesses that start windows let the tests wait for what they need until shortly before it, and
# say what they waited for, rather than give up on short clocks of their own.
function(fennu_tell_test_timeouts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT seconds)
    if(seconds)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "FENNU_TEST_TIMEOUT=${seconds}")
    endif()
  endforeach()
endfunction()
