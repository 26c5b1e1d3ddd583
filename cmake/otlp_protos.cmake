# tarvek_otlp_protos: the OpenTelemetry protocol's messages and its three collector services,
# compiled at build time from the .proto files of a pinned Node package (installed into
# tools/node_modules by scripts/setup), with protoc and its gRPC C++ plugin.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
find_program(PROTOC protoc)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin)
if(NOT PROTOC OR NOT GRPC_CPP_PLUGIN)
  message(FATAL_ERROR "protoc or grpc_cpp_plugin is missing: run scripts/setup")
endif()

set(OTLP_PROTO_DIR "${PROJECT_SOURCE_DIR}/tools/node_modules/otlp-protos/build/protos")
if(NOT EXISTS "${OTLP_PROTO_DIR}/opentelemetry/proto/trace/v1/trace.proto")
  message(FATAL_ERROR "The OpenTelemetry .proto files are missing (${OTLP_PROTO_DIR}): "
                      "run scripts/setup, which installs them with the Node packages of tools/")
endif()

set(OTLP_GEN_DIR "${CMAKE_BINARY_DIR}/otlp_protos")
file(MAKE_DIRECTORY "${OTLP_GEN_DIR}")
set(otlp_messages common/v1/common resource/v1/resource trace/v1/trace metrics/v1/metrics
                  logs/v1/logs)
set(otlp_services collector/trace/v1/trace_service collector/metrics/v1/metrics_service
                  collector/logs/v1/logs_service)

set(otlp_sources "")
foreach(name IN LISTS otlp_messages otlp_services)
  set(proto "${OTLP_PROTO_DIR}/opentelemetry/proto/${name}.proto")
  set(base "${OTLP_GEN_DIR}/opentelemetry/proto/${name}")
  set(outputs "${base}.pb.cc" "${base}.pb.h")
  set(plugin_args "")
  if(name IN_LIST otlp_services)
    list(APPEND outputs "${base}.grpc.pb.cc" "${base}.grpc.pb.h")
    set(plugin_args "--grpc_out=${OTLP_GEN_DIR}" "--plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}")
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND "${PROTOC}" "-I${OTLP_PROTO_DIR}" "--cpp_out=${OTLP_GEN_DIR}" ${plugin_args} "${proto}"
    DEPENDS "${proto}"
    COMMENT "Compiling opentelemetry/proto/${name}.proto"
    VERBATIM)
  list(FILTER outputs INCLUDE REGEX "\\.cc$")
  list(APPEND otlp_sources ${outputs})
endforeach()

add_library(tarvek_otlp_protos STATIC ${otlp_sources})
target_include_directories(tarvek_otlp_protos SYSTEM PUBLIC "${OTLP_GEN_DIR}")
target_link_libraries(tarvek_otlp_protos PUBLIC PkgConfig::GRPCPP PkgConfig::PROTOBUF)
