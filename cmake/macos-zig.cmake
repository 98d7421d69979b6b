# Cross-compiles for macOS from Linux with Zig's clang, libc++ and Mach-O linker
# (scripts/install-macos-toolchain). libc++ is linked statically, so the programs depend only on
# /usr/lib/libSystem.B.dylib and the system frameworks named with -framework.
#
#   cmake -S . -B build-macos-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/macos-zig.cmake \
#         -DPT_MACOS_ARCH=arm64 -DPT_ZIG="$(scripts/install-macos-toolchain)" \
#         -DPT_MACOS_DEPS="$(scripts/build-macos-deps arm64)"
#
# PT_MACOS_ARCH is arm64 (Apple silicon) or x86_64 (Intel); PT_MACOS_MIN the oldest macOS the
# programs run on (it becomes the Mach-O minos and sets the availability of system calls).
# PT_MACOS_DEPS is the prefix scripts/build-macos-deps fills with static OpenSSL, curl, utf8proc
# and GoogleTest; packages are looked up there and never among the host's Linux libraries.
# Frameworks come from text stubs in cmake/macos-frameworks/ (no SDK is needed); a build on a
# Mac with Apple's toolchain needs none of this file.

set(CMAKE_SYSTEM_NAME Darwin)

# The settings reach try_compile projects too, and may come from the environment.
foreach(var PT_ZIG PT_MACOS_ARCH PT_MACOS_MIN PT_MACOS_DEPS)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()
if(NOT PT_MACOS_ARCH)
  set(PT_MACOS_ARCH arm64)
endif()
if(NOT PT_MACOS_MIN)
  set(PT_MACOS_MIN 12.0)
endif()
set(PT_MACOS_ARCH "${PT_MACOS_ARCH}" CACHE STRING "arm64 or x86_64")
set(PT_MACOS_MIN "${PT_MACOS_MIN}" CACHE STRING "Oldest macOS version the programs run on")
set(PT_ZIG "${PT_ZIG}" CACHE PATH "Zig from scripts/install-macos-toolchain")
set(PT_MACOS_DEPS "${PT_MACOS_DEPS}" CACHE PATH
    "Prefix of the macOS dependencies built by scripts/build-macos-deps")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PT_ZIG PT_MACOS_ARCH PT_MACOS_MIN PT_MACOS_DEPS)

if(PT_MACOS_ARCH STREQUAL "arm64")
  set(pt_zig_arch aarch64)
elseif(PT_MACOS_ARCH STREQUAL "x86_64")
  set(pt_zig_arch x86_64)
else()
  message(FATAL_ERROR "PT_MACOS_ARCH must be arm64 or x86_64, not ${PT_MACOS_ARCH}")
endif()
if(NOT EXISTS "${PT_ZIG}/wrap")
  message(FATAL_ERROR "PT_ZIG must name the directory scripts/install-macos-toolchain prints")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${PT_MACOS_ARCH})
set(CMAKE_SYSTEM_VERSION ${PT_MACOS_MIN})

# One program per tool: links to the toolchain's wrapper, named after the target (the wrapper
# reads its target from its name). The target triple carries the architecture and minos.
set(PT_ZIG_TARGET ${pt_zig_arch}-macos.${PT_MACOS_MIN})
foreach(tool cc c++ ar ranlib)
  if(NOT EXISTS "${PT_ZIG}/${PT_ZIG_TARGET}-${tool}")
    file(CREATE_LINK wrap "${PT_ZIG}/${PT_ZIG_TARGET}-${tool}" SYMBOLIC)
  endif()
endforeach()
set(CMAKE_C_COMPILER "${PT_ZIG}/${PT_ZIG_TARGET}-cc")
set(CMAKE_CXX_COMPILER "${PT_ZIG}/${PT_ZIG_TARGET}-c++")
set(CMAKE_AR "${PT_ZIG}/${PT_ZIG_TARGET}-ar" CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB "${PT_ZIG}/${PT_ZIG_TARGET}-ranlib" CACHE FILEPATH "Ranlib")
# zig's ar writes the symbol table itself.
set(CMAKE_C_ARCHIVE_FINISH "")
set(CMAKE_CXX_ARCHIVE_FINISH "")

# Without these CMake would add -arch, -isysroot and -mmacosx-version-min and look for Xcode.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)

# The system frameworks the programs call, as text stubs naming their install paths.
set(PT_MACOS_FRAMEWORKS "${CMAKE_CURRENT_LIST_DIR}/macos-frameworks")
set(CMAKE_C_FLAGS_INIT "-F${PT_MACOS_FRAMEWORKS}")
set(CMAKE_CXX_FLAGS_INIT "-F${PT_MACOS_FRAMEWORKS}")
# -S: no debug map in the executables (it would name every object file and static library of
# the build machine); the ad hoc signature is made after it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-F${PT_MACOS_FRAMEWORKS} -Wl,-S")

# Packages come from the dependency prefix alone: nothing of the host's is built for macOS.
set(CMAKE_FIND_ROOT_PATH "${PT_MACOS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_FRAMEWORK NEVER)

# pkg-config sees only the macOS prefix, never /usr/lib/pkgconfig.
if(PT_MACOS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${PT_MACOS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
