# The windows preset's toolchain: cross-builds for 64-bit Windows with Debian's MinGW-w64
# compiler (posix threads).
#
# On Windows itself it only hands over to vcpkg's toolchain when VCPKG_ROOT names one;
# otherwise the compiler is the one on PATH and Qt and curl are found through
# CMAKE_PREFIX_PATH (Qt's installer), so the same preset builds natively.
if(CMAKE_HOST_WIN32)
    if(DEFINED ENV{VCPKG_ROOT} AND EXISTS "$ENV{VCPKG_ROOT}/scripts/buildsystems/vcpkg.cmake")
        include("$ENV{VCPKG_ROOT}/scripts/buildsystems/vcpkg.cmake")
    endif()
    return()
endif()

#
# The Windows builds of Qt and libcurl are found under DOMAINREG_WINDOWS_TOOLCHAIN (the folder
# the toolchain archive was unpacked into, holding qt6-mingw/ and curl-mingw/); Qt's host tools
# (moc, uic, rcc) come from the build machine's own Qt of the same version.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingwTriple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingwTriple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingwTriple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingwTriple}-windres)

if(NOT DOMAINREG_WINDOWS_TOOLCHAIN)
    set(DOMAINREG_WINDOWS_TOOLCHAIN "$ENV{DOMAINREG_WINDOWS_TOOLCHAIN}")
endif()
if(NOT DOMAINREG_WINDOWS_TOOLCHAIN)
    set(DOMAINREG_WINDOWS_TOOLCHAIN "${CMAKE_CURRENT_LIST_DIR}/../build/windows-toolchain")
endif()
get_filename_component(DOMAINREG_WINDOWS_TOOLCHAIN "${DOMAINREG_WINDOWS_TOOLCHAIN}" ABSOLUTE)
# Seen again by try_compile projects, which run this file afresh.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DOMAINREG_WINDOWS_TOOLCHAIN)

set(CMAKE_FIND_ROOT_PATH
    /usr/${mingwTriple}
    ${DOMAINREG_WINDOWS_TOOLCHAIN}/qt6-mingw
    ${DOMAINREG_WINDOWS_TOOLCHAIN}/curl-mingw)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(QT_HOST_PATH /usr CACHE PATH "Qt host tools")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "CMake files of the Qt host tools")

# The compiler's own runtime DLLs, copied beside the program by the install step.
set(DOMAINREG_MINGW_RUNTIME_DIRS
    /usr/lib/gcc/${mingwTriple}/12-posix
    /usr/${mingwTriple}/lib)

# Cross-built programs run under wine (the tests through CTest), which finds the DLLs through
# WINEPATH (see tests/CMakeLists.txt).
find_program(DOMAINREG_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(DOMAINREG_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DOMAINREG_WINE64})
endif()
set(DOMAINREG_WINDOWS_DLL_DIRS
    ${DOMAINREG_WINDOWS_TOOLCHAIN}/qt6-mingw/bin
    ${DOMAINREG_WINDOWS_TOOLCHAIN}/curl-mingw/bin
    ${DOMAINREG_MINGW_RUNTIME_DIRS})
