# velora_add_firmware(NAME SOURCES...): a program of one's own for the
# S3CEV40, built as NAME.elf and NAME.bin (linked at 0x0c100000 with `main`
# first, the image the boot code loads), with NAME.map beside them and the
# image's size (text, data, bss) printed after each link. C (C11) and C++
# (C++20) sources mix; the board support library, its headers, the linker
# script and the firmware's compile options come with it.
#
# Used by the source tree (firmware/CMakeLists.txt) and by an installed
# copy (velora-config.cmake): both define the target velora::bsp and
# VELORA_LINKER_SCRIPT first.

# The options the firmware itself is built with: freestanding, no
# exceptions, RTTI, thread-safe statics or atexit, and no calls to library
# loops that no C library provides here.
set(VELORA_FIRMWARE_OPTIONS
  -O2 -g -Wall -Wextra
  -ffreestanding -fno-tree-loop-distribute-patterns
  -ffunction-sections -fdata-sections
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)

if(NOT CMAKE_SIZE)
  find_program(CMAKE_SIZE NAMES arm-none-eabi-size)
endif()

function(velora_add_firmware name)
  if(NOT ARGN)
    message(FATAL_ERROR "velora_add_firmware(${name}): no sources (velora_add_firmware(NAME SOURCES...))")
  endif()
  set(elf ${name}.elf)
  add_executable(${elf} ${ARGN})
  set_target_properties(${elf} PROPERTIES
    C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS ON
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
    LINK_DEPENDS ${VELORA_LINKER_SCRIPT})
  target_compile_options(${elf} PRIVATE ${VELORA_FIRMWARE_OPTIONS})
  target_link_options(${elf} PRIVATE -T${VELORA_LINKER_SCRIPT} -Wl,-Map=$<TARGET_FILE_DIR:${elf}>/${name}.map)
  target_link_libraries(${elf} PRIVATE velora::bsp gcc)
  add_custom_command(TARGET ${elf} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${elf}> $<TARGET_FILE_DIR:${elf}>/${name}.bin
    COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${elf}>
    COMMENT "${name}.bin, ${name}.map and the size of ${name}.elf"
    VERBATIM)
endfunction()
