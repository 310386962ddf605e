# Builds each kernel module with kbuild for every kernel under /lib/modules/*/build and for
# each release number, from the one source tree. kbuild writes its objects beside the
# sources, so every (release, kernel, module) gets its own tree of symbolic links under the
# build directory and kbuild runs there; the source tree stays clean and the builds do not
# collide.
#
# Output: ${CMAKE_BINARY_DIR}/km/<release>/<kernel>/<module>.ko
# The list of built modules is kept in the global property KM_MODULE_FILES as
# "<release>|<kernel>|<path>" entries for the guest tier.

set(KM_RELEASES 9403 8103 CACHE STRING "Release numbers the kernel modules are built for")
# folder=module name; "@BUILD@" in a name becomes the release number (tavrin_lsm_pinned_@BUILD@).
set(KM_MODULES "netcontain=tavrin_nf_netcontain")

file(GLOB KM_KERNEL_BUILD_DIRS LIST_DIRECTORIES true /lib/modules/*/build)
file(GLOB_RECURSE KM_SOURCES CONFIGURE_DEPENDS
  ${KM_DIR}/common/*.c ${KM_DIR}/common/*.h ${KM_DIR}/*/Kbuild*)
find_program(KM_MAKE make REQUIRED)

set(km_outputs)
foreach(kbuild_dir IN LISTS KM_KERNEL_BUILD_DIRS)
  if(NOT EXISTS ${kbuild_dir}/Makefile)
    continue()
  endif()
  get_filename_component(kernel_dir ${kbuild_dir} DIRECTORY)
  get_filename_component(kernel ${kernel_dir} NAME)
  foreach(release IN LISTS KM_RELEASES)
    foreach(entry IN LISTS KM_MODULES)
      string(REPLACE "=" ";" pair ${entry})
      list(GET pair 0 folder)
      list(GET pair 1 module)
      if(NOT EXISTS ${KM_DIR}/${folder}/Kbuild)
        continue()
      endif()
      string(REPLACE "@BUILD@" ${release} module ${module})
      file(GLOB_RECURSE module_sources CONFIGURE_DEPENDS
        ${KM_DIR}/${folder}/*.c ${KM_DIR}/${folder}/*.h)
      set(tree ${CMAKE_BINARY_DIR}/km/tree/${release}/${kernel}/${folder})
      set(out ${CMAKE_BINARY_DIR}/km/${release}/${kernel}/${module}.ko)
      file(WRITE ${tree}.Kbuild "obj-m += ${folder}/\n")
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${tree}
        COMMAND cp -rs --remove-destination ${KM_DIR}/common ${KM_DIR}/${folder} ${tree}/
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${tree}.Kbuild ${tree}/Kbuild
        COMMAND ${KM_MAKE} -s -C ${kbuild_dir} M=${tree} TAVRIN_BUILD_NUMBER=${release} modules
        COMMAND ${CMAKE_COMMAND} -E copy ${tree}/${folder}/${module}.ko ${out}
        DEPENDS ${KM_SOURCES} ${module_sources}
        COMMENT "kbuild ${module} ${release} for ${kernel}"
        VERBATIM)
      list(APPEND km_outputs ${out})
      set_property(GLOBAL APPEND PROPERTY KM_MODULE_FILES "${release}|${kernel}|${out}")
    endforeach()
  endforeach()
endforeach()

if(km_outputs)
  add_custom_target(km_modules ALL DEPENDS ${km_outputs})
else()
  message(STATUS "No kernel headers under /lib/modules/*/build: kernel modules not built")
endif()
