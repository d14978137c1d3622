# An installed ncnn: a static build with its CMake package, whose target ncnn brings the packages it
# links. ncnn's default build brings OpenMP, and FindOpenMP hands mingw-w64 the import library of
# libgomp's DLL. The Windows programs ship without DLLs beyond Windows' own, so they link the static
# archive beside it instead (the compiler's -static then takes the threads library it needs too).
find_package(ncnn REQUIRED)

if(WIN32 AND NOT MSVC AND TARGET OpenMP::OpenMP_CXX)
    get_target_property(openmp_libs OpenMP::OpenMP_CXX INTERFACE_LINK_LIBRARIES)
    if(openmp_libs)
        set(static_libs "")
        foreach(lib IN LISTS openmp_libs)
            if(lib MATCHES "^(.+)\\.dll\\.a$")
                if(NOT EXISTS "${CMAKE_MATCH_1}.a")
                    message(FATAL_ERROR "The installed ncnn links OpenMP through ${lib}, and no static "
                        "archive ${CMAKE_MATCH_1}.a lies beside it: the programs would need its DLL.")
                endif()
                set(lib "${CMAKE_MATCH_1}.a")
            endif()
            list(APPEND static_libs "${lib}")
        endforeach()
        set_property(TARGET OpenMP::OpenMP_CXX PROPERTY INTERFACE_LINK_LIBRARIES "${static_libs}")
    endif()
endif()
