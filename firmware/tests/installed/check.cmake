# Installs the build to a fresh prefix, builds the program beside this file
# against it with find_package(velora) and runs it on the installed board.
#   cmake -DBUILD=build-dir -DWORK=scratch-dir -P check.cmake
get_filename_component(source "${CMAKE_CURRENT_LIST_DIR}" ABSOLUTE)
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ok")
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

step("install" "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}")
foreach(file lib/velora/libvelora_bsp.a include/velora/leds.h include/velora/s3c44b0x.h share/velora/velora.ld
             lib/cmake/velora/velora-config.cmake lib/cmake/velora/velora-config-version.cmake
             lib/cmake/velora/arm-none-eabi.cmake lib/cmake/velora/velora-firmware.cmake)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the installed copy has no ${file}")
  endif()
endforeach()
step("configure" "${CMAKE_COMMAND}" -S "${source}" -B "${WORK}/build"
     "-DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/velora/arm-none-eabi.cmake" "-DCMAKE_PREFIX_PATH=${prefix}")
step("build" "${CMAKE_COMMAND}" --build "${WORK}/build")
if(NOT step_output MATCHES "text[ \t]+data[ \t]+bss")
  message(FATAL_ERROR "the build printed no image size:\n${step_output}")
endif()
foreach(file hello.elf hello.bin hello.map)
  if(NOT EXISTS "${WORK}/build/${file}")
    message(FATAL_ERROR "the build left no ${file}")
  endif()
endforeach()
step("run" "${prefix}/bin/velora-board" --headless --until 1s --uart /dev/null
     "--expect-text" "hello from an installed velora\\n" --script "${source}/hello.script" "${WORK}/build/hello.elf")
