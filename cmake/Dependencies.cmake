# Every dependency comes from Debian's packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(simdjson REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(FlatBuffers CONFIG REQUIRED)
find_package(prometheus-cpp CONFIG REQUIRED)
if(QELMIRA_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QELMIRA_BENCH)
  find_package(benchmark REQUIRED)
endif()

# qelmira_grpc_sources(VAR PROTO...): the protobuf and gRPC C++ code of each .proto file (a path in
# the source tree), generated under ${CMAKE_CURRENT_BINARY_DIR}/generated at the proto's own
# relative path, so that it is included as "backend/proto/x.pb.h". VAR holds the .cc files.
function(qelmira_grpc_sources var)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(sources)
  foreach(proto ${ARGN})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${proto})
    string(REGEX REPLACE "\\.proto$" "" stem ${relative})
    get_filename_component(dir ${out}/${stem} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    add_custom_command(
      OUTPUT ${out}/${stem}.pb.cc ${out}/${stem}.pb.h ${out}/${stem}.grpc.pb.cc ${out}/${stem}.grpc.pb.h
      COMMAND protobuf::protoc
        --proto_path=${CMAKE_SOURCE_DIR}
        --cpp_out=${out}
        --grpc_out=${out}
        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
        ${proto}
      DEPENDS ${proto}
      COMMENT "protoc ${relative}")
    list(APPEND sources ${out}/${stem}.pb.cc ${out}/${stem}.grpc.pb.cc)
  endforeach()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
