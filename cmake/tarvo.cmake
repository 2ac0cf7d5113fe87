# A library made of every .cpp in the calling folder and its subfolders (a
# subsystem's rooms, or this machine's implementations beside the platform
# interfaces), so adding a source file or a room needs no edit of the build
# files. EXCLUDE names files relative to the calling folder.
function(tarvo_folder_library name)
  cmake_parse_arguments(ARG "" "" "LINK;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  if(NOT sources)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${stub}" "// no sources yet\n")
    set(sources "${stub}")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# One GoogleTest executable per test folder, made of every .cpp in it (not its
# subfolders: each of those is a test folder of its own).
function(tarvo_folder_tests name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} "${PROJECT_SOURCE_DIR}/tests/x11_threads.cpp")
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    TARVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TARVO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TARVO_EXE="$<TARGET_FILE:tarvo>")
  add_dependencies(${name} tarvo)
  # End-to-end tests each run a whole host, viewer and X server: run them one
  # at a time so they do not compete with each other and the unit tests.
  if(name STREQUAL "test_e2e")
    set(serial RUN_SERIAL TRUE)
  else()
    set(serial)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${serial})
endfunction()

# Sources whose loops run over every pixel (rasterising, comparing, converting
# pictures). The sanitizer build compiles everything else without optimisation,
# because optimising instrumented coroutine and template code is what made it
# slow to build, and the tests' own code is built for a quick build too; these
# keep the product's optimisation (-O1 under the sanitizers) so that windows,
# captures and pictures run fast enough for the timing the tests allow. Paths
# are relative to the calling folder, which must be the one that makes their
# target.
function(tarvo_pixel_sources)
  # Their own optimisation level would not match a precompiled header's.
  if(TARVO_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O1 SKIP_PRECOMPILE_HEADERS ON)
  else()
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O2 SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# core/async.h brings in Boost.Asio: some four seconds of parsing in every
# file that includes it. The targets where many files do parse it once.
function(tarvo_precompile_async target)
  target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/core/async.h")
endfunction()

# The tests' own code and the programs around them: what they test is the
# product they link, built as it ships; their own code only needs to build
# quickly (GCC's -Og takes a third less time than -O2 on these files).
function(tarvo_test_code_options)
  if(NOT TARVO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Og)
  endif()
endfunction()
