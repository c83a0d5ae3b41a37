# Configures, builds and runs the consumer project against the Quorvel package installed in
# PREFIX, the way a separate project would use it. The package must come from PREFIX: not from
# this build tree, the user package registry or a copy installed on the system.
#
# cmake -D SOURCE_DIR=... -D BINARY_DIR=... -D PREFIX=... -D LIBDIR=lib -D VERSION=0.1.0
#       -D GENERATOR=Ninja -D MAKE_PROGRAM=... -D CXX_COMPILER=... -D BUILD_TYPE=...
#       -D CXX_FLAGS=... -D LINK_FLAGS=... [-D TOOLCHAIN_FILE=... -D EMULATOR=...]
#       -P run_consumer.cmake
#
# A cross build hands on its toolchain file, so that the consumer links the libraries of its
# own architecture (not the host's libcrypto), and its emulator, which runs the consumer: a
# command and its arguments separated by "|" (qemu-aarch64-static|-L|/).

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  message(STATUS "${what}: ok")
endfunction()

file(REMOVE_RECURSE ${BINARY_DIR})
set(make_program "")
if(MAKE_PROGRAM)
  set(make_program -D CMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
set(toolchain "")
if(TOOLCHAIN_FILE)
  set(toolchain -D CMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")
run("configure the consumer"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR} ${make_program} ${toolchain}
    -D CMAKE_CXX_COMPILER=${CXX_COMPILER}
    -D CMAKE_BUILD_TYPE=${BUILD_TYPE}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
    -D CMAKE_PREFIX_PATH=${PREFIX}
    -D CMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -D QUORVEL_REQUIRED_VERSION=${VERSION})

file(STRINGS ${BINARY_DIR}/CMakeCache.txt quorvel_dir REGEX "^Quorvel_DIR:")
if(NOT quorvel_dir MATCHES "=${PREFIX}/${LIBDIR}/cmake/Quorvel$")
  message(FATAL_ERROR "the consumer found Quorvel elsewhere: ${quorvel_dir}")
endif()

run("build the consumer" ${CMAKE_COMMAND} --build ${BINARY_DIR})
run("run the consumer" ${emulator} ${BINARY_DIR}/quorvel_consumer)
