# orva_generate_protos(ROOT <dir> PROTOS <file.proto>... SOURCES <var> [TEST_SOURCES <var>])
#
# Adds one custom command per schema that runs protoc with the C++ generator and
# protoc-gen-pblite in one invocation (the plugin inserts into the C++ headers, so it must run in
# the same protoc call and after --cpp_out). PROTOS are paths relative to ROOT, which is also the
# import root. Everything is generated under ${CMAKE_BINARY_DIR}/gen/proto, never the source tree.
#
# SOURCES receives the generated .pb.cc and .pblite.cc files; TEST_SOURCES the .pblite_registry.cc
# files, the table of codec classes that only tests link. A target that compiles them should add
# ORVA_PROTO_GEN_INCLUDE_DIRS to its include directories: the generated root, so that
# "proto/syncer.pb.h" resolves, and its proto/ folder, where generated code includes
# "syncer.pb.h".
# Global, as the function is: a folder that includes this file passes both to its parent.
set(ORVA_PROTO_GEN_ROOT ${CMAKE_BINARY_DIR}/gen CACHE INTERNAL "Root of the generated code")
set(ORVA_PROTO_GEN_INCLUDE_DIRS ${ORVA_PROTO_GEN_ROOT} ${ORVA_PROTO_GEN_ROOT}/proto
    CACHE INTERNAL "Include directories of the generated code")

# Every schema that `proto` imports, directly or not, as absolute paths under `root`. Imports that
# are not under the root (google/protobuf/...) come with protoc and are left out.
function(_orva_proto_imports root proto out_var)
  set(pending ${proto})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    set(path ${root}/${current})
    if(NOT EXISTS ${path} OR path IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${path})
    # Reconfigure when a schema changes, so that a new import is followed.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(STRINGS ${path} import_lines REGEX "^[ \t]*import[ \t]+(public[ \t]+|weak[ \t]+)?\"")
    foreach(line ${import_lines})
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" imported "${line}")
      list(APPEND pending ${imported})
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${root}/${proto})
  set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

function(orva_generate_protos)
  cmake_parse_arguments(ARG "" "ROOT;SOURCES;TEST_SOURCES" "PROTOS" ${ARGN})
  set(out_dir ${ORVA_PROTO_GEN_ROOT}/proto)
  set(sources "")
  set(test_sources "")
  foreach(proto ${ARG_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(outputs ${out_dir}/${base}.pb.h ${out_dir}/${base}.pb.cc ${out_dir}/${base}.pblite.cc
                ${out_dir}/${base}.pblite_registry.cc)
    _orva_proto_imports(${ARG_ROOT} ${proto} imports)
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND protobuf::protoc --proto_path=${ARG_ROOT} --cpp_out=${out_dir}
              --plugin=protoc-gen-pblite=$<TARGET_FILE:protoc-gen-pblite> --pblite_out=${out_dir}
              ${ARG_ROOT}/${proto}
      DEPENDS ${ARG_ROOT}/${proto} ${imports} protoc-gen-pblite protobuf::protoc
      COMMENT "Generating C++ and PbLite code for ${proto}"
      VERBATIM)
    list(APPEND sources ${out_dir}/${base}.pb.cc ${out_dir}/${base}.pblite.cc)
    list(APPEND test_sources ${out_dir}/${base}.pblite_registry.cc)
  endforeach()
  set(${ARG_SOURCES} ${sources} PARENT_SCOPE)
  if(ARG_TEST_SOURCES)
    set(${ARG_TEST_SOURCES} ${test_sources} PARENT_SCOPE)
  endif()
endfunction()
