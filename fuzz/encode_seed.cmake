# cmake -DPROTOC=... -DROOT=... -DMESSAGE=... -DIN=... -DOUT=... -P encode_seed.cmake
# Encodes one text-format seed as the binary message the fuzz target parses.
execute_process(COMMAND ${PROTOC} --proto_path=${ROOT} --encode=${MESSAGE} backend/proto/pluginv2.proto
                WORKING_DIRECTORY ${ROOT} INPUT_FILE ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot encode ${IN} as ${MESSAGE}")
endif()
