# Imported targets over the dependency prefix built by scripts/build-deps.sh (ORVAN_DEPS).
if(NOT ORVAN_DEPS)
  set(ORVAN_DEPS $ENV{ORVAN_DEPS})
endif()
if(NOT EXISTS "${ORVAN_DEPS}/.complete")
  message(FATAL_ERROR "ORVAN_DEPS (${ORVAN_DEPS}) holds no dependency build; run scripts/test.sh")
endif()

add_library(deps_boost INTERFACE IMPORTED)
target_include_directories(deps_boost SYSTEM INTERFACE "${ORVAN_DEPS}/include")
# Boost.Thread is linked statically; without these it expects its DLL.
target_compile_definitions(deps_boost INTERFACE BOOST_THREAD_USE_LIB BOOST_ALL_NO_LIB BOOST_CHRONO_STATIC_LINK)

add_library(deps_boost_chrono STATIC IMPORTED)
set_target_properties(deps_boost_chrono PROPERTIES IMPORTED_LOCATION "${ORVAN_DEPS}/lib/libboost_chrono.a"
  INTERFACE_LINK_LIBRARIES deps_boost)
add_library(deps_boost_thread STATIC IMPORTED)
set_target_properties(deps_boost_thread PROPERTIES IMPORTED_LOCATION "${ORVAN_DEPS}/lib/libboost_thread.a"
  INTERFACE_LINK_LIBRARIES "deps_boost_chrono;deps_boost")

add_library(deps_cryptopp STATIC IMPORTED)
set_target_properties(deps_cryptopp PROPERTIES IMPORTED_LOCATION "${ORVAN_DEPS}/lib/libcryptopp.a")
target_include_directories(deps_cryptopp SYSTEM INTERFACE "${ORVAN_DEPS}/include")

add_library(deps_tinyxml STATIC IMPORTED)
set_target_properties(deps_tinyxml PROPERTIES IMPORTED_LOCATION "${ORVAN_DEPS}/lib/libtinyxml.a")
target_include_directories(deps_tinyxml SYSTEM INTERFACE "${ORVAN_DEPS}/include/tinyxml")
target_compile_definitions(deps_tinyxml INTERFACE TIXML_USE_STL)

# The static libz.a: FindZLIB would pick the import library and the program would need zlib1.dll.
add_library(deps_zlib STATIC IMPORTED)
set_target_properties(deps_zlib PROPERTIES IMPORTED_LOCATION /usr/x86_64-w64-mingw32/lib/libz.a)

add_library(deps_winsock INTERFACE IMPORTED)
set_target_properties(deps_winsock PROPERTIES INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

find_package(GTest CONFIG REQUIRED PATHS "${ORVAN_DEPS}" NO_DEFAULT_PATH)
