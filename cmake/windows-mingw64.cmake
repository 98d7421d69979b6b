# Cross-compiles for 64-bit Windows with Debian's mingw-w64 GCC (posix thread model: the win32
# one has no std::thread or std::mutex in GCC 12). Programs link -static, so each .exe carries
# its C++ runtime and needs no DLL beside it; CTest runs them through Wine.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-mingw64.cmake \
#         -DPT_WINDOWS_DEPS="$(scripts/build-windows-deps)"
#
# PT_WINDOWS_DEPS is the prefix that scripts/build-windows-deps fills with the static Windows
# builds of OpenSSL, curl, utf8proc and GoogleTest; packages are looked up there (and in the
# mingw-w64 system root) and never among the host's Linux libraries.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# Windows 10 and later: the API level the mingw-w64 headers expose.
set(CMAKE_SYSTEM_VERSION 10.0)

set(PT_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PT_MINGW_TRIPLET}-windres)
# The "-posix" suffix hides the binutils prefix from CMake's guess: name them.
set(CMAKE_AR ${PT_MINGW_TRIPLET}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${PT_MINGW_TRIPLET}-ranlib CACHE FILEPATH "Ranlib")

# The prefix reaches try_compile projects too, and may come from the environment.
if(NOT PT_WINDOWS_DEPS AND DEFINED ENV{PT_WINDOWS_DEPS})
  set(PT_WINDOWS_DEPS "$ENV{PT_WINDOWS_DEPS}")
endif()
set(PT_WINDOWS_DEPS "${PT_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the Windows dependencies built by scripts/build-windows-deps")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PT_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${PT_MINGW_TRIPLET})
if(PT_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${PT_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows prefix, never /usr/lib/pkgconfig.
if(PT_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${PT_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Static everything: find .a files first, link the C and C++ runtimes and winpthreads in.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a .lib)
set(OPENSSL_USE_STATIC_LIBS TRUE)
# No link time in the .exe header: two builds of one commit are the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

# GCC 12 reports a false -Wrestrict inside std::string's operator+ at -O2 with mingw's
# libstdc++ (a known GCC 12 false positive); under -Werror that would stop the build.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")

# CTest (and try_run) start the .exe files through Wine.
find_program(PT_WINE_PROGRAM NAMES wine wine64)
if(PT_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PT_WINE_PROGRAM}")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
