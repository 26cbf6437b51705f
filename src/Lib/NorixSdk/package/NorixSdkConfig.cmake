# find_package(NorixSdk): the client SDK (NorixSdk::NorixSdk, header <norix/norix_sdk.h>) and the
# decoder function library (NorixSdk::CodecKit, header <norix/ZRDecoder.h>).
#
# Every path is found from this file's own place (<prefix>/lib/cmake/NorixSdk), so the installed
# tree can be moved as a whole. The libraries find their own dependencies, the worker program,
# the queue file and the decoder plug-ins relative to themselves.

get_filename_component(_norix_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

foreach(_norix_lib NorixSdk CodecKit)
  if(NOT TARGET NorixSdk::${_norix_lib})
    set(_norix_file "${_norix_prefix}/lib/lib${_norix_lib}.so")
    if(NOT EXISTS "${_norix_file}")
      set(NorixSdk_FOUND FALSE)
      set(NorixSdk_NOT_FOUND_MESSAGE "${_norix_file} is missing")
      return()
    endif()
    add_library(NorixSdk::${_norix_lib} SHARED IMPORTED)
    set_target_properties(NorixSdk::${_norix_lib} PROPERTIES
      IMPORTED_LOCATION "${_norix_file}"
      IMPORTED_SONAME "lib${_norix_lib}.so"
      INTERFACE_INCLUDE_DIRECTORIES "${_norix_prefix}/include")
  endif()
endforeach()
# The decoder function library's header is also found without its folder ("ZRDecoder.h").
set_property(TARGET NorixSdk::CodecKit APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${_norix_prefix}/include/norix")

set(NorixSdk_PREFIX "${_norix_prefix}")
set(NorixSdk_FOUND TRUE)
unset(_norix_lib)
unset(_norix_file)
unset(_norix_prefix)
