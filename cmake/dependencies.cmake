# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
# Boost.Asio and Boost.Beast in separate-compilation mode: their non-template
# functions compile once, in talveron_boost_net, instead of in every unit
# that includes them (the networking units are the most expensive of the
# build). Every target that uses Boost's headers gets the mode and links the
# library through Boost::headers; a unit that includes Asio or Beast must
# therefore link Boost::headers (directly or through a package that does).
add_library(talveron_boost_net STATIC "${CMAKE_CURRENT_LIST_DIR}/boost_net.cpp")
target_include_directories(talveron_boost_net SYSTEM PRIVATE
  "$<TARGET_PROPERTY:Boost::headers,INTERFACE_INCLUDE_DIRECTORIES>")
target_compile_definitions(talveron_boost_net PRIVATE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(talveron_boost_net PUBLIC Threads::Threads)
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES talveron_boost_net)
# Asio's TLS layer in the same mode, for the targets that speak TLS through
# Asio (the chat WebSocket client of talveron and its test server): they
# link talveron::boost_ssl, which brings OpenSSL.
add_library(talveron_boost_ssl STATIC "${CMAKE_CURRENT_LIST_DIR}/boost_ssl.cpp")
target_link_libraries(talveron_boost_ssl PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto)
add_library(talveron::boost_ssl ALIAS talveron_boost_ssl)
pkg_check_modules(LIBXCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# zstd streams of runtime pack archives (talveron runtime install).
pkg_check_modules(LIBZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBFYAML REQUIRED IMPORTED_TARGET libfyaml)
# Line editing of the terminal programs (talveron chat): BSD-licensed libedit.
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
# DNS-SD through the host's mDNS daemon (pkg/dnssd).
pkg_check_modules(AVAHI_CLIENT REQUIRED IMPORTED_TARGET avahi-client)
find_path(VALIJSON_INCLUDE_DIR valijson/validator.hpp REQUIRED)
find_library(MUPDF_LIBRARY mupdf REQUIRED)
find_path(MUPDF_INCLUDE_DIR mupdf/fitz.h REQUIRED)
if(TALVERON_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TALVERON_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
