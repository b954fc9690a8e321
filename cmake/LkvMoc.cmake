# Qt's meta-object compiler, as AUTOMOC runs it, is handed every include folder of the target and
# also the compiler's own (the C++ standard library, /usr/include): it then reads the whole standard
# library and Boost for each header it compiles, to learn nothing it uses (its output is the same
# without them, byte for byte), at 0.5 to 2 processor-seconds a file. AUTOMOC runs it through
# cmake/lkv_moc.sh.in, which drops those folders, so it reads the project's and Qt's headers only.
find_package(Qt5 5.15 REQUIRED COMPONENTS Core)
get_target_property(lkv_qt_moc Qt5::moc IMPORTED_LOCATION)
set(lkv_moc_dropped "")
foreach(dir ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
  string(APPEND lkv_moc_dropped "|\"-I${dir}\"")
endforeach()
# A compiler that names no folders of its own leaves moc as it is.
if(lkv_moc_dropped)
  string(SUBSTRING "${lkv_moc_dropped}" 1 -1 lkv_moc_dropped)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/lkv_moc.sh.in ${PROJECT_BINARY_DIR}/lkv_moc.sh
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                        WORLD_READ WORLD_EXECUTE)
  set_target_properties(Qt5::moc PROPERTIES IMPORTED_LOCATION ${PROJECT_BINARY_DIR}/lkv_moc.sh)
endif()
