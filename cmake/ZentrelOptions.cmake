# Compiler cache, warnings and sanitizers shared by every target.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# lld links the (large, sanitized) executables several times faster than
# the default linker.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" ZENTREL_HAS_LLD)
  if(ZENTREL_HAS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Interface target carrying the flags for our own code only (not generated code).
add_library(zentrel_warnings INTERFACE)
target_compile_options(zentrel_warnings INTERFACE -Wall -Wextra)

if(ZENTREL_SANITIZE)
  set(_san "-fsanitize=${ZENTREL_SANITIZE}")
  add_compile_options(${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(${_san})
  if(ZENTREL_SANITIZE MATCHES "thread")
    # Asio's reference counts pair a release decrement with a standalone
    # acquire fence, which ThreadSanitizer does not model (false races on
    # every executor copy). Its non-std atomic counts are fully ordered.
    add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  endif()
endif()

# Asio is compiled once into the library (see library/support/asio_impl.cpp).
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
                        BOOST_BEAST_SEPARATE_COMPILATION)
