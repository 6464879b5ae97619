# The installed board support of the Velora S3CEV40 board, for programs of
# one's own. In a project configured with the toolchain file installed
# beside this file,
#
#   cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=PREFIX/lib/cmake/velora/arm-none-eabi.cmake \
#         -DCMAKE_PREFIX_PATH=PREFIX
#
# find_package(velora) gives the library target velora::bsp (the headers in
# PREFIX/include/velora), VELORA_LINKER_SCRIPT, VELORA_BOARD (the installed
# board program) and velora_add_firmware(NAME SOURCES...).
get_filename_component(_velora_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT CMAKE_C_COMPILER MATCHES "arm-none-eabi" AND NOT CMAKE_CXX_COMPILER MATCHES "arm-none-eabi")
  set(velora_FOUND FALSE)
  set(velora_NOT_FOUND_MESSAGE
      "the firmware needs the ARM cross compiler: configure with -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake")
  return()
endif()

if(NOT TARGET velora::bsp)
  add_library(velora::bsp STATIC IMPORTED)
  set_target_properties(velora::bsp PROPERTIES
    IMPORTED_LOCATION "${_velora_prefix}/lib/velora/libvelora_bsp.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_velora_prefix}/include/velora")
endif()
set(VELORA_LINKER_SCRIPT "${_velora_prefix}/share/velora/velora.ld")
set(VELORA_BOARD "${_velora_prefix}/bin/velora-board")
include("${CMAKE_CURRENT_LIST_DIR}/velora-firmware.cmake")
unset(_velora_prefix)
