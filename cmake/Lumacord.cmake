# Build helpers shared by every folder.

set(LUMACORD_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# clang checks the lock annotations (mux/lock.h): a guarded member used without its lock
# held, or a ...Locked function called without it, fails the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND LUMACORD_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()

if(LUMACORD_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(LUMACORD_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(LUMACORD_SANITIZE STREQUAL "fuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzzer build needs clang (CXX=clang++-16)")
  endif()
  # libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts
  # at level 202002; clang 16 implements what <expected> needs but still announces 201907.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-macro-redefined
                      -Wno-builtin-macro-redefined
                      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# lumacord_library(NAME <target> SOURCES ... DEPS ...)
function(lumacord_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${L_NAME} STATIC ${L_SOURCES})
  target_include_directories(${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${L_NAME} PRIVATE ${LUMACORD_WARNINGS})
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} Threads::Threads)
endfunction()

option(LUMACORD_UNITY_TESTS "compile the test files of a binary in batches" ON)

# lumacord_test(NAME <target> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest binary; every test case becomes its own CTest test.
function(lumacord_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${T_NAME} PRIVATE ${LUMACORD_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} lumacord_test_main GTest::gtest GTest::gmock)
  target_precompile_headers(${T_NAME} REUSE_FROM lumacord_test_pch)
  # The test files of one binary are compiled together, a few at a time: the templates of
  # gtest and nlohmann-json they all instantiate are then compiled once per batch.
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ${LUMACORD_UNITY_TESTS}
                                             UNITY_BUILD_BATCH_SIZE 4)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Tests find the programs and fixtures of this tree through these two paths.
  target_compile_definitions(${T_NAME} PRIVATE
    LUMACORD_BUILD_DIR="${PROJECT_BINARY_DIR}" LUMACORD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
