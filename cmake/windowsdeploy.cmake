# The Windows program as a folder that runs as it is: domainreg.exe with the DLLs it loads
# beside it (Qt, libcurl, the MinGW runtime) and Qt's windows platform plugin in platforms/.

find_package(Qt6 REQUIRED COMPONENTS Widgets)

install(TARGETS domainreg RUNTIME DESTINATION .)

# Qt's own DLLs: the imported Qt targets the program links, directly or through the window.
install(FILES $<TARGET_RUNTIME_DLLS:domainreg> DESTINATION .)
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)

# libcurl is found as an import library; its DLL sits in bin/ beside lib/.
list(GET CURL_LIBRARIES 0 curlLibrary)
get_filename_component(curlPrefix "${curlLibrary}" DIRECTORY)
file(GLOB curlDlls "${curlPrefix}/../bin/libcurl*.dll" "${curlPrefix}/../bin/curl*.dll")
if(NOT curlDlls)
    message(FATAL_ERROR "No libcurl DLL beside ${curlLibrary}")
endif()
install(FILES ${curlDlls} DESTINATION .)

# The MinGW compiler's runtime (a native MSVC build needs none of these).
if(MINGW)
    get_filename_component(compilerDir "${CMAKE_CXX_COMPILER}" DIRECTORY)
    foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
        find_file(DOMAINREG_RUNTIME_${dll} ${dll}
                  HINTS ${DOMAINREG_MINGW_RUNTIME_DIRS} ${compilerDir}
                  NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
        if(NOT DOMAINREG_RUNTIME_${dll})
            message(FATAL_ERROR "MinGW runtime ${dll} not found")
        endif()
        install(FILES ${DOMAINREG_RUNTIME_${dll}} DESTINATION .)
    endforeach()
endif()
