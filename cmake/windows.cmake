# The Windows build, cross-compiled with cmake/mingw-w64-x86_64.cmake against the prefix that
# tools/windows/build-deps.sh fills: every C library there is static, so each pkg-config target takes the
# static link line (the library's own dependencies and the Windows system libraries it needs).
if(NOT QUILLAN_WIN_PREFIX)
  message(FATAL_ERROR "QUILLAN_WIN_PREFIX debe señalar el prefijo de las dependencias para Windows "
                      "(tools/windows/build-deps.sh)")
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)
# Libraries named plainly (sqlite3) are found in the prefix.
link_directories(${QUILLAN_WIN_PREFIX}/lib)
# <windows.h> must not define min and max over std::min and std::numeric_limits<T>::max.
add_compile_definitions(NOMINMAX)

# Makes the target pkg_check_modules(<prefix> IMPORTED_TARGET ...) created link statically.
function(quillan_static_pkg prefix)
  set(libraries "")
  foreach(flag IN LISTS ${prefix}_STATIC_LDFLAGS)
    if(NOT flag MATCHES "^-L")  # the prefix's folder is already a link directory
      list(APPEND libraries "${flag}")
    endif()
  endforeach()
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_LINK_LIBRARIES "${libraries}"
    INTERFACE_COMPILE_OPTIONS "${${prefix}_STATIC_CFLAGS_OTHER}"
    INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_STATIC_INCLUDE_DIRS}")
endfunction()

# GCC 12 warns about std::string's own code in libstdc++ (a false positive, GCC bug 105651) with the
# optimisation the release build uses.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)

# The icon and version resources of a program (cmake/windows_resources.rc.in). Descriptions in ASCII: the
# resource compiler reads the file in the build machine's code page.
enable_language(RC)
function(quillan_windows_resources target description)
  set(QUILLAN_RC_ICON "${CMAKE_SOURCE_DIR}/assets/CFDI_Quillan_PRO.ico")
  set(QUILLAN_RC_NAME "${target}")
  set(QUILLAN_RC_DESCRIPTION "${description}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows_resources.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
endfunction()
