# Finds every dependency once and exposes it as a target named qln::<name>.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system thread filesystem date_time)

pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(meshoptimizer REQUIRED CONFIG)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(BULLET REQUIRED IMPORTED_TARGET bullet)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)

add_library(qln::boost INTERFACE IMPORTED)
target_link_libraries(qln::boost INTERFACE
  Boost::headers Boost::system Boost::thread Boost::filesystem Boost::date_time)
target_compile_definitions(qln::boost INTERFACE
  BOOST_BIND_GLOBAL_PLACEHOLDERS
  # Boost 1.74's coroutine support does not compile as C++20 with g++ 12.
  BOOST_ASIO_DISABLE_CO_AWAIT)
add_library(qln::cryptopp ALIAS PkgConfig::CRYPTOPP)
add_library(qln::lz4 ALIAS PkgConfig::LZ4)
add_library(qln::sdl2 ALIAS PkgConfig::SDL2)
add_library(qln::epoxy ALIAS PkgConfig::EPOXY)
add_library(qln::freetype ALIAS PkgConfig::FREETYPE)
add_library(qln::stb ALIAS PkgConfig::STB)
add_library(qln::nats ALIAS PkgConfig::NATS)
add_library(qln::archive ALIAS PkgConfig::ARCHIVE)
add_library(qln::meshoptimizer ALIAS meshoptimizer::meshoptimizer)
add_library(qln::opus ALIAS PkgConfig::OPUS)
add_library(qln::bullet ALIAS PkgConfig::BULLET)
add_library(qln::speexdsp ALIAS PkgConfig::SPEEXDSP)

# V8 from libnode: the system package, or the copy the install script unpacked
# into the build tree when apt could not install it.
# A root counts only when libnode.so.108 sits beside the headers: a third-party
# nodejs may install /usr/include/node for another V8 without the library.
set(QLN_V8_INCLUDE "")
set(QLN_V8_LIBRARY "")
foreach(_root "" ${CMAKE_BINARY_DIR}/deps/libnode ${CMAKE_SOURCE_DIR}/build/deps/libnode)
  set(_lib ${_root}/usr/lib/x86_64-linux-gnu/libnode.so.108)
  if(EXISTS ${_root}/usr/include/node/v8.h AND EXISTS ${_lib})
    set(QLN_V8_INCLUDE ${_root}/usr/include/node)
    set(QLN_V8_LIBRARY ${_lib})
    break()
  endif()
endforeach()
if(NOT QLN_V8_LIBRARY)
  message(FATAL_ERROR "V8 (libnode) not found: run scripts/install.sh first")
endif()
message(STATUS "V8 from ${QLN_V8_LIBRARY}")
add_library(qln::v8 INTERFACE IMPORTED)
target_include_directories(qln::v8 SYSTEM INTERFACE ${QLN_V8_INCLUDE})
target_link_libraries(qln::v8 INTERFACE ${QLN_V8_LIBRARY})
get_filename_component(_qln_v8_libdir "${QLN_V8_LIBRARY}" DIRECTORY)
set(CMAKE_BUILD_RPATH ${CMAKE_BUILD_RPATH} ${_qln_v8_libdir})
set(CMAKE_INSTALL_RPATH ${CMAKE_INSTALL_RPATH} ${_qln_v8_libdir})

find_package(GTest REQUIRED)
if(QLN_BENCH)
  find_package(benchmark REQUIRED)
endif()
