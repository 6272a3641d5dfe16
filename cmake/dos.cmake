# drvmov.com: the program for MS-DOS, from Debian's clang in its 16-bit mode
# (the code runs in real mode and needs a 386 or later), with the
# project's own runtime (dos/) in place of a C library, linked by lld.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER clang++)
# Nothing can be linked without the program's own runtime.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(DRVMOV_SYSTEM dos CACHE STRING "The system drvmov is built for")
# The C library's headers are the host's 32-bit ones (from g++-12-multilib);
# those the kernel shares between its x86 forms are found beside the 64-bit
# ones.
set(CMAKE_CXX_FLAGS_INIT
  "-m16 -march=i386 -ffreestanding -fno-pic -fno-asynchronous-unwind-tables -fno-stack-protector -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -static -fuse-ld=lld")
# The objects that are optimized at the link are LLVM's bitcode, which
# only LLVM's archiver indexes.
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
# Smallest over fastest: the program must fit a .COM segment beside its
# data, and a run costs its disk calls, not its instructions.
set(CMAKE_CXX_FLAGS_MINSIZEREL "-Oz -DNDEBUG" CACHE STRING "")
