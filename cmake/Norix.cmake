# Shared build rules of the project.

# Sanitizer and fuzz builds exist only to run suites and fuzz targets: -O1 with line tables
# keeps every report readable (file and line in each frame) and compiles much faster than -O2 -g.
if(NOT NORIX_SANITIZE STREQUAL "" OR NORIX_FUZZ)
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
endif()

if(NORIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # A C program linked by clang gets no C++ part of the UBSan runtime, which the C++ libraries
  # it loads call into; that part needs the C++ library.
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
    add_link_options("$<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime;-lstdc++>")
  endif()
elseif(NORIX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT NORIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NORIX_SANITIZE must be empty, 'address' or 'thread'")
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# Clang checks the locking that Base/ThreadAnnotations.h declares: a guarded member used without
# its lock, a function called without the lock it requires, or locks taken against their
# declared order (the beta group) fail the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wthread-safety -Wthread-safety-beta -Werror=thread-safety -Werror=thread-safety-beta)
endif()

# Link options of every shared library and plug-in: catch missing link dependencies at link
# time. Not in clang's sanitizer builds: clang links the sanitizer runtimes into executables
# only, so shared libraries have undefined __asan_* symbols.
set(NORIX_NO_UNDEFINED -Wl,--no-undefined)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (NORIX_FUZZ OR NOT NORIX_SANITIZE STREQUAL ""))
  set(NORIX_NO_UNDEFINED "")
endif()

# Timing noise (Base/TimingNoise.h), in builds with NORIX_TIMING_NOISE only (the test builds):
# every shared library of the project that links Base is linked with its lock and wait calls wrapped, so that Base's __wrap_ functions can delay them when a test asks for it.
# Only these libraries' own calls are wrapped: the C and C++ runtimes, the sanitizers' runtimes and
# the test programs call the functions themselves. std::condition_variable::wait and
# std::thread::join are wrapped by their libstdc++ names (their bodies live in libstdc++).
set(NORIX_NOISE_WRAPPED pthread_mutex_lock pthread_mutex_unlock pthread_mutex_timedlock pthread_cond_wait pthread_cond_timedwait
    pthread_cond_clockwait pthread_rwlock_rdlock pthread_rwlock_wrlock pthread_join sem_wait sem_timedwait
    sem_clockwait _ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE _ZNSt6thread4joinEv)
list(JOIN NORIX_NOISE_WRAPPED ",--wrap=" _norix_wrap)
set(NORIX_NOISE_WRAP "-Wl,--wrap=${_norix_wrap}")

# norix_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [STATIC] [NO_NOISE])
# NO_NOISE: a library outside the product (the testbed) whose locks get no timing noise.
# A deliverable library. Its headers live in <dir>/include/<name>/; everything else in the folder
# is private to the library. The library itself is installed into lib/; its headers are not: the
# installed package exposes only the SDK and the decoder function library (their CMake files
# install those two headers), and the other libraries are there as their dependencies.
function(norix_library name)
  cmake_parse_arguments(A "STATIC;NO_NOISE" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(A_STATIC)
    add_library(${name} STATIC ${A_SOURCES})
  else()
    add_library(${name} SHARED ${A_SOURCES})
  endif()
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(A_PUBLIC_LIBS)
    target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS})
  endif()
  if(A_PRIVATE_LIBS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_LIBS})
  endif()
  target_link_options(${name} PRIVATE ${NORIX_NO_UNDEFINED})
  # The wrapped calls go to Base's __wrap_ functions: only libraries that link Base (or carry its
  # sources, as CodecKit does) can be wrapped.
  set(_links_base FALSE)
  if(name STREQUAL "Base" OR name STREQUAL "CodecKit" OR "Base" IN_LIST A_PUBLIC_LIBS OR "Base" IN_LIST A_PRIVATE_LIBS)
    set(_links_base TRUE)
  endif()
  if(NORIX_TIMING_NOISE AND NOT A_STATIC AND NOT A_NO_NOISE AND _links_base)
    target_link_options(${name} PRIVATE ${NORIX_NOISE_WRAP})
  endif()
  # The foundation's sources (Base, and CodecKit's own copy) define the __wrap_ functions and read
  # NORIX_TIMING_NOISE only in a build with the noise.
  if(NORIX_TIMING_NOISE AND (name STREQUAL "Base" OR name STREQUAL "CodecKit"))
    target_compile_definitions(${name} PRIVATE NORIX_TIMING_NOISE_BUILT=1)
  endif()
  # Static ones are linked into the others and have no use in the installed tree.
  if(NOT A_STATIC)
    install(TARGETS ${name} LIBRARY DESTINATION lib RUNTIME DESTINATION bin)
  endif()
endfunction()

# norix_test(<name> LABEL <label> SOURCES ... [LIBS ...] [THREADED] [TIMEOUT s] [EXTRA_LABELS ...])
# One GoogleTest program; each of its cases becomes a CTest test carrying <label>.
# THREADED suites also carry the label "threaded" and are the ones CI runs under TSan.
# EXTRA_LABELS: further labels of every case (a CI step may leave them out with -LE).
function(norix_test name)
  cmake_parse_arguments(A "THREADED" "LABEL;TIMEOUT" "SOURCES;LIBS;EXTRA_LABELS" ${ARGN})
  if(NOT A_LABEL)
    message(FATAL_ERROR "norix_test(${name}) needs a LABEL")
  endif()
  if(NORIX_THREADED_ONLY AND NOT A_THREADED)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Test programs drive the optimised libraries and need no optimisation of their own: they are
  # compiled at -O1 with line tables (as everything is in the sanitizer builds), in about half
  # the time of -O2 with full debug information; their compile is most of the build.
  if(NORIX_SANITIZE STREQUAL "")
    target_compile_options(${name} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-O1;-g1>")
  endif()
  set(labels ${A_LABEL} ${A_EXTRA_LABELS})
  if(A_THREADED)
    list(APPEND labels threaded)
    add_dependencies(threaded_tests ${name})
  endif()
  # The SDK's log file goes under the build tree, never into the home folder of whoever runs
  # the suites.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT NORIX_LOG_DIR=${CMAKE_BINARY_DIR}/test-logs/${name})
  # PROPERTIES would flatten a list of labels into key/value pairs, so the labels are set by a
  # script that CTest includes after the discovered tests.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# norix_control_test(<name> LABEL <label> SOURCES ... [DEPENDS ...])
# A suite of a scriptable control: panes on an Xvfb, input through XTest, the real worker and
# FFmpeg plug-in, the testbed's platform (threaded: the SDK's threads post the status events).
# Left out where X11, XTest, the worker or the plug-in is missing. DEPENDS: further targets
# that must be built before the suite runs.
function(norix_control_test name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;DEPENDS" ${ARGN})
  find_package(X11)
  find_library(XTST_LIBRARY Xtst)
  if(NOT (X11_FOUND AND XTST_LIBRARY AND TARGET PlayWorker AND TARGET FFmpegDecoder))
    return()
  endif()
  norix_test(${name} LABEL ${A_LABEL} THREADED TIMEOUT 240
    SOURCES ${A_SOURCES}
    LIBS PlayerCore testbed MediaDock ZRQClient ZRQ Protocol Base DecoderTree PkgConfig::JSONCPP
         X11::X11 ${XTST_LIBRARY})
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE NORIX_TEST_PLAYWORKER="$<TARGET_FILE:PlayWorker>")
    add_dependencies(${name} PlayWorker FFmpegDecoder ${A_DEPENDS})
  endif()
endfunction()

if(NORIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NORIX_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Instrument every library for coverage; only the fuzz programs link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# norix_fuzz(<name> SOURCES ... [LIBS ...])
# One libFuzzer program. Its seed corpus is tests/fuzz/corpus/<name>/.
function(norix_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})
endfunction()
