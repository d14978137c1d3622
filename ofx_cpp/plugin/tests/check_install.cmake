# Installs the build tree into a staging drive and checks that the bundle, the sidecar and the
# models land where Windows hosts and the plug-in look for them.
#   cmake -DBUILD_DIR=<build> -DSTAGE=<folder> -P check_install.cmake
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "install failed:\n${out}")
endif()

set(bundle "${STAGE}/Program Files/Common Files/OFX/Plugins/VantorelleAI.ofx.bundle")
if(NOT EXISTS "${bundle}/Contents/Win64/VantorelleAI.ofx")
    message(FATAL_ERROR "plug-in not installed at ${bundle}/Contents/Win64/VantorelleAI.ofx")
endif()
file(GLOB_RECURSE bundle_files RELATIVE "${bundle}" "${bundle}/*")
if(NOT bundle_files STREQUAL "Contents/Win64/VantorelleAI.ofx")
    message(FATAL_ERROR "unexpected files in the bundle: ${bundle_files}")
endif()

set(data "${STAGE}/ProgramData/OrvikLabs/VantorelleAI")
if(EXISTS "${BUILD_DIR}/bin/VantorelleSidecar.exe" AND NOT EXISTS "${data}/bin/VantorelleSidecar.exe")
    message(FATAL_ERROR "sidecar not installed at ${data}/bin/VantorelleSidecar.exe")
endif()
file(GLOB models RELATIVE "${BUILD_DIR}/bin/models" "${BUILD_DIR}/bin/models/*.param"
    "${BUILD_DIR}/bin/models/*.bin")
foreach(model IN LISTS models)
    if(NOT EXISTS "${data}/models/${model}")
        message(FATAL_ERROR "model ${model} not installed in ${data}/models")
    endif()
endforeach()
message(STATUS "installed layout is complete")
