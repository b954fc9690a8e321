# How programs are linked. Link options only: the objects, and so the compiler cache, stay the same.
#
# About a hundred test programs each link most of the module libraries with full debug information,
# which made a build tree 8 GB and a sanitizer tree 14 GB, nearly all of it debug sections in the
# executables. Those sections are written zlib-compressed: gdb, addr2line and llvm-symbolizer (which
# the sanitizers call for file:line) read them as they are, and a program takes under half the space.
# lld links a test program in a fifth of ld.bfd's time, compression included.
include(CheckLinkerFlag)

option(LKV_USE_LLD "Link with lld when the compiler accepts it" ON)
if(LKV_USE_LLD)
  check_linker_flag(CXX -fuse-ld=lld LKV_HAVE_LLD)
  if(LKV_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
    # One thread per link: ninja already links programs side by side, and lld's own threads cost a
    # third more processor time for a test program (1.45 against 1.01 CPU-seconds for a sanitizer one).
    add_link_options(-Wl,--threads=1)
  endif()
endif()

option(LKV_COMPRESS_DEBUG "Write the debug sections of linked programs zlib-compressed" ON)
if(LKV_COMPRESS_DEBUG)
  if(LKV_HAVE_LLD)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld)
  endif()
  check_linker_flag(CXX -Wl,--compress-debug-sections=zlib LKV_HAVE_COMPRESS_DEBUG)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(LKV_HAVE_COMPRESS_DEBUG)
    add_link_options(-Wl,--compress-debug-sections=zlib)
  endif()
endif()
