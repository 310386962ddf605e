# Builds each kernel module with kbuild for every kernel under /lib/modules/*/build and for
# each release number, from the one source tree. kbuild writes its objects beside the
# sources, so every (release, kernel, module) gets its own tree of symbolic links under the
# build directory and kbuild runs there; the source tree stays clean and the builds do not
# collide.
#
# Output: ${CMAKE_BINARY_DIR}/km/<release>/<kernel>/<module>.ko
# The list of built modules is kept in the global property KM_MODULE_FILES as
# "<release>|<kernel>|<path>" entries for the guest tier. Test-only modules (built by
# km_kbuild_module from other folders, such as the guest tier's stand-ins) are listed in
# KM_TEST_MODULE_FILES the same way and never shipped.

set(KM_RELEASES ${PROJECT_VERSION_PATCH} ${TAVRIN_EARLIER_RELEASE} CACHE STRING "Release numbers the kernel modules are built for")
# folder=module name; "@BUILD@" in a name becomes the release number (tavrin_lsm_pinned_@BUILD@).
# A module that imports another's exports follows it in the list.
set(KM_MODULES "netcontain=tavrin_nf_netcontain" "pinned=tavrin_lsm_pinned_@BUILD@"
  "serviceable=tavrin_lsm_serviceable")
# module folder=the folder of the module whose exports it imports (the same release's).
set(KM_MODULE_IMPORTS "serviceable=pinned")

file(GLOB KM_KERNEL_BUILD_DIRS LIST_DIRECTORIES true /lib/modules/*/build)
file(GLOB_RECURSE KM_SOURCES CONFIGURE_DEPENDS
  ${KM_DIR}/common/*.c ${KM_DIR}/common/*.h ${KM_DIR}/gpl/*.c ${KM_DIR}/*/Kbuild*)
find_program(KM_MAKE make REQUIRED)
# Read by km_kbuild_module, which other folders call too.
set_property(GLOBAL PROPERTY KM_DIR ${KM_DIR})
set_property(GLOBAL PROPERTY KM_SOURCES ${KM_SOURCES})

# Kernels with headers: "<kernel>|<kbuild dir>" entries (also the global property KM_KERNELS).
set(KM_KERNELS)
foreach(kbuild_dir IN LISTS KM_KERNEL_BUILD_DIRS)
  if(EXISTS ${kbuild_dir}/Makefile)
    get_filename_component(kernel_dir ${kbuild_dir} DIRECTORY)
    get_filename_component(kernel ${kernel_dir} NAME)
    list(APPEND KM_KERNELS "${kernel}|${kbuild_dir}")
  endif()
endforeach()
set_property(GLOBAL PROPERTY KM_KERNELS ${KM_KERNELS})

# Every module is part of this target.
add_custom_target(km_modules ALL)

# km_kbuild_module(RELEASE r KERNEL k KBUILD_DIR d SOURCE_DIR s MODULE m PROPERTY p
#                  [NAME n] [IMPORTS_FROM module] [MAKE_ARGS arg...])
# Builds module m from the kbuild folder s (next to a copy of common/ and gpl/) as target
# km_<n>_<r>_<k>, its file <n>.ko (n defaults to m: NAME gives a build of the same module
# with other MAKE_ARGS a name of its own), and records it in the global property p.
# IMPORTS_FROM names a module of the same release and kernel whose exports m imports (its
# Module.symvers is handed to modpost). Callable from any folder.
function(km_kbuild_module)
  cmake_parse_arguments(ARG "" "RELEASE;KERNEL;KBUILD_DIR;SOURCE_DIR;MODULE;NAME;PROPERTY;IMPORTS_FROM" "MAKE_ARGS" ${ARGN})
  get_property(km_dir GLOBAL PROPERTY KM_DIR)
  get_property(km_sources GLOBAL PROPERTY KM_SOURCES)
  get_filename_component(folder ${ARG_SOURCE_DIR} NAME)
  if(NOT ARG_NAME)
    set(ARG_NAME ${ARG_MODULE})
  endif()
  set(tree ${CMAKE_BINARY_DIR}/km/tree/${ARG_RELEASE}/${ARG_KERNEL}/${ARG_NAME})
  set(out ${CMAKE_BINARY_DIR}/km/${ARG_RELEASE}/${ARG_KERNEL}/${ARG_NAME}.ko)
  set(make_args ${ARG_MAKE_ARGS})
  if(ARG_IMPORTS_FROM)
    set(symvers ${CMAKE_BINARY_DIR}/km/tree/${ARG_RELEASE}/${ARG_KERNEL}/${ARG_IMPORTS_FROM}/Module.symvers)
    list(APPEND make_args KBUILD_EXTRA_SYMBOLS=${symvers})
  endif()
  file(GLOB_RECURSE module_sources CONFIGURE_DEPENDS ${ARG_SOURCE_DIR}/*.c ${ARG_SOURCE_DIR}/*.h)
  file(WRITE ${tree}.Kbuild "obj-m += ${folder}/\n")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tree}
    COMMAND cp -rs --remove-destination ${km_dir}/common ${km_dir}/gpl ${ARG_SOURCE_DIR} ${tree}/
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${tree}.Kbuild ${tree}/Kbuild
    COMMAND ${KM_MAKE} -s -C ${ARG_KBUILD_DIR} M=${tree} TAVRIN_BUILD_NUMBER=${ARG_RELEASE} ${make_args} modules
    COMMAND ${CMAKE_COMMAND} -E copy ${tree}/${folder}/${ARG_MODULE}.ko ${out}
    DEPENDS ${km_sources} ${module_sources}
    COMMENT "kbuild ${ARG_NAME} ${ARG_RELEASE} for ${ARG_KERNEL}"
    VERBATIM)
  set(target km_${ARG_NAME}_${ARG_RELEASE}_${ARG_KERNEL})
  add_custom_target(${target} DEPENDS ${out})
  add_dependencies(km_modules ${target})
  if(ARG_IMPORTS_FROM)
    add_dependencies(${target} km_${ARG_IMPORTS_FROM}_${ARG_RELEASE}_${ARG_KERNEL})
  endif()
  set_property(GLOBAL APPEND PROPERTY ${ARG_PROPERTY} "${ARG_RELEASE}|${ARG_KERNEL}|${out}")
endfunction()

foreach(kernel_entry IN LISTS KM_KERNELS)
  string(REPLACE "|" ";" kernel_fields ${kernel_entry})
  list(GET kernel_fields 0 kernel)
  list(GET kernel_fields 1 kbuild_dir)
  foreach(release IN LISTS KM_RELEASES)
    foreach(entry IN LISTS KM_MODULES)
      string(REPLACE "=" ";" pair ${entry})
      list(GET pair 0 folder)
      list(GET pair 1 module)
      if(EXISTS ${KM_DIR}/${folder}/Kbuild)
        string(REPLACE "@BUILD@" ${release} module ${module})
        set(set_module_${folder} ${module})
        set(imports)
        foreach(import IN LISTS KM_MODULE_IMPORTS)
          string(REPLACE "=" ";" import_pair ${import})
          list(GET import_pair 0 importer)
          list(GET import_pair 1 exporter)
          if(importer STREQUAL folder)
            set(imports IMPORTS_FROM ${set_module_${exporter}})
          endif()
        endforeach()
        km_kbuild_module(RELEASE ${release} KERNEL ${kernel} KBUILD_DIR ${kbuild_dir}
          SOURCE_DIR ${KM_DIR}/${folder} MODULE ${module} PROPERTY KM_MODULE_FILES ${imports})
      endif()
    endforeach()
  endforeach()
endforeach()

# KernelModuleArchive: a release's three modules for every kernel, packed by kmpack
# (tools/kmpack): the current release's into ${CMAKE_BINARY_DIR}/km/KernelModuleArchive (target
# km_archive), every other release's into ${CMAKE_BINARY_DIR}/km/<release>/KernelModuleArchive
# (target km_archive_<release>, file in the global property KM_ARCHIVE_FILE_<release>).
list(GET KM_RELEASES 0 km_current_release)
foreach(km_archive_release IN LISTS KM_RELEASES)
  set(km_archive_args)
  set(km_archive_inputs)
  foreach(kernel_entry IN LISTS KM_KERNELS)
    string(REPLACE "|" ";" kernel_fields ${kernel_entry})
    list(GET kernel_fields 0 kernel)
    list(APPEND km_archive_args --kernel ${kernel})
    foreach(module tavrin_lsm_pinned_${km_archive_release} tavrin_lsm_serviceable tavrin_nf_netcontain)
      set(ko ${CMAKE_BINARY_DIR}/km/${km_archive_release}/${kernel}/${module}.ko)
      list(APPEND km_archive_args ${ko})
      list(APPEND km_archive_inputs ${ko})
    endforeach()
  endforeach()
  if(KM_KERNELS AND EXISTS ${KM_DIR}/pinned/Kbuild AND EXISTS ${KM_DIR}/serviceable/Kbuild
     AND EXISTS ${KM_DIR}/netcontain/Kbuild)
    if(km_archive_release STREQUAL km_current_release)
      set(archive ${CMAKE_BINARY_DIR}/km/KernelModuleArchive)
      set(archive_target km_archive)
      set(archive_property KM_ARCHIVE_FILE)
    else()
      set(archive ${CMAKE_BINARY_DIR}/km/${km_archive_release}/KernelModuleArchive)
      set(archive_target km_archive_${km_archive_release})
      set(archive_property KM_ARCHIVE_FILE_${km_archive_release})
    endif()
    add_custom_command(OUTPUT ${archive}
      COMMAND $<TARGET_FILE:kmpack> --output ${archive} ${km_archive_args}
      DEPENDS kmpack ${km_archive_inputs}
      COMMENT "kmpack KernelModuleArchive (${km_archive_release})"
      VERBATIM)
    add_custom_target(${archive_target} ALL DEPENDS ${archive})
    add_dependencies(${archive_target} km_modules)
    set_property(GLOBAL PROPERTY ${archive_property} ${archive})
  endif()
endforeach()
# The pinned module calls the serviceable module's entry points through pointers: none of them
# may be sealed on a kernel built for indirect branch tracking. A unit test reads every built
# serviceable module's seal list.
if(TAVRIN_UNIT_TESTS AND KM_KERNELS AND EXISTS ${KM_DIR}/serviceable/Kbuild)
  set(km_sealed_cases "")
  foreach(kernel_entry IN LISTS KM_KERNELS)
    string(REPLACE "|" ";" kernel_fields ${kernel_entry})
    list(GET kernel_fields 0 kernel)
    list(GET kernel_fields 1 kbuild_dir)
    set(ibt false)
    if(EXISTS ${kbuild_dir}/.config)
      file(STRINGS ${kbuild_dir}/.config ibt_line REGEX "^CONFIG_X86_KERNEL_IBT=y$")
      if(ibt_line)
        set(ibt true)
      endif()
    endif()
    foreach(release IN LISTS KM_RELEASES)
      string(APPEND km_sealed_cases
        "{ \"${CMAKE_BINARY_DIR}/km/${release}/${kernel}/tavrin_lsm_serviceable.ko\", ${ibt} },\n")
    endforeach()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/km/sealed_entry_points_modules.inc "${km_sealed_cases}")
  tavrin_unit_test(km_sealed_entry_points_test
    SOURCES ${KM_DIR}/tests/sealed_entry_points_test.cpp DEPS km_core_pinned)
  target_include_directories(km_sealed_entry_points_test PRIVATE ${CMAKE_BINARY_DIR}/km)
  add_dependencies(km_sealed_entry_points_test km_modules)
endif()

if(NOT KM_KERNELS)
  message(STATUS "No kernel headers under /lib/modules/*/build: kernel modules not built")
endif()
