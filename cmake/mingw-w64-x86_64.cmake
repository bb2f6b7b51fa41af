# Cross-build for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# model, which C++ threads and OpenMP need). Everything is linked statically,
# so velkadrimonta.exe needs no DLL besides those of Windows itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VDM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VDM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VDM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VDM_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VDM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++, libgomp and winpthread from their static archives.
# FindOpenMP would name the DLL's import library, so its libgomp is given.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgomp.a
                OUTPUT_VARIABLE vdm_libgomp OUTPUT_STRIP_TRAILING_WHITESPACE)
set(OpenMP_gomp_LIBRARY ${vdm_libgomp} CACHE FILEPATH "libgomp, static")
