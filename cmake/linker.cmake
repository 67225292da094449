# The linker of every program, attached through kelv_settings: LLVM's lld
# where the compiler can use it. It links an instrumented test program in
# about a third of the processor time GNU ld takes (and the sanitizer build
# links some twenty of them); elsewhere the default linker stays.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KELV_HAVE_LLD)
if(KELV_HAVE_LLD)
  target_link_options(kelv_settings INTERFACE -fuse-ld=lld)
endif()
