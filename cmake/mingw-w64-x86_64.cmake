# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (POSIX threads, for std::thread and friends).
# The dependencies live in one prefix (QUILLAN_WIN_PREFIX, from the environment or the command line);
# CMake and pkg-config look only there for libraries and headers, never in the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_AR ${MINGW_TRIPLET}-gcc-ar-posix)
set(CMAKE_RANLIB ${MINGW_TRIPLET}-gcc-ranlib-posix)

if(NOT QUILLAN_WIN_PREFIX AND DEFINED ENV{QUILLAN_WIN_PREFIX})
  set(QUILLAN_WIN_PREFIX "$ENV{QUILLAN_WIN_PREFIX}")
endif()
# Try-compile projects get the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLAN_WIN_PREFIX)

# The prefix first: its libraries win over any MinGW package the build machine carries.
set(CMAKE_FIND_ROOT_PATH ${QUILLAN_WIN_PREFIX} /usr/${MINGW_TRIPLET})
set(CMAKE_PREFIX_PATH ${QUILLAN_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${QUILLAN_WIN_PREFIX}/lib/pkgconfig:${QUILLAN_WIN_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Qt's own tools (moc, rcc, uic) run on the build machine: Debian's Qt 6.4 of the same version.
if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr)
endif()
# Debian keeps the host Qt's CMake files under the multiarch folder, not QT_HOST_PATH/lib/cmake.
if(NOT QT_HOST_PATH_CMAKE_DIR AND EXISTS /usr/lib/x86_64-linux-gnu/cmake/Qt6HostInfo)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()
