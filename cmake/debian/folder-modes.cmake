# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once the files are installed into its
# staging tree, before the package is made from it. The install makes folders
# with mkdir, which the builder's umask trims (0700 under umask 077), and the
# package would carry them so: Debian wants 0755. The files already have
# install()'s 0644 and 0755.
file(GLOB_RECURSE korvan_entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(korvan_folders "${CPACK_TEMPORARY_DIRECTORY}")
foreach(entry IN LISTS korvan_entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    list(APPEND korvan_folders "${entry}")
  endif()
endforeach()
file(CHMOD ${korvan_folders} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
