# lkv_targets_under(<dir> <types> <out>): the targets defined in <dir> and every folder below it whose
# TYPE matches the regular expression <types> (for example "EXECUTABLE|SHARED_LIBRARY"), in <out>.
function(lkv_targets_under dir types out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(${types})$")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    lkv_targets_under(${sub} "${types}" sub_found)
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The targets that compile sources.
set(LKV_COMPILED_TYPES "STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE|OBJECT_LIBRARY")
