# Included by the main tree: the fuzz targets build in their own clang tree (fuzz/CMakeLists.txt,
# `make build-fuzz`), and their runs join this tree's tests under the label fuzz. When that tree
# has not been built, one failing test says so instead of the label quietly running nothing.
set(VARNEL_FUZZ_DIR ${CMAKE_SOURCE_DIR}/build/fuzz CACHE PATH "The fuzz tree whose tests join this one")
set(fuzz_include ${CMAKE_BINARY_DIR}/fuzz_tests.cmake)
file(WRITE ${fuzz_include}
"if(EXISTS \"${VARNEL_FUZZ_DIR}/CTestTestfile.cmake\")
  include(\"${VARNEL_FUZZ_DIR}/CTestTestfile.cmake\")
else()
  add_test(fuzz_NOT_BUILT \"${CMAKE_COMMAND}\" -E echo \"fuzz tree ${VARNEL_FUZZ_DIR} not built: run make build-fuzz\")
  set_tests_properties(fuzz_NOT_BUILT PROPERTIES LABELS fuzz WILL_FAIL TRUE)
endif()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${fuzz_include})
