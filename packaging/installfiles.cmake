# Run by `cmake --install`: writes the files that name the installed wizard
# and launcher by their absolute paths, for the prefix given at install time
# (not the one given when configuring), then installs them. Set beforehand:
# LKSP_PACKAGING_SOURCE, LKSP_PACKAGING_STAGE, LKSP_INSTALL_BINDIR,
# LKSP_INSTALL_DATADIR, LKSP_INSTALL_PROGRAM_DIR.
function(lksp_installed_path out relative)
  if(IS_ABSOLUTE "${relative}")
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${relative}" PARENT_SCOPE)
  endif()
endfunction()

# pkexec and polkit compare absolute paths; --prefix may be relative.
get_filename_component(CMAKE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
lksp_installed_path(bin_dir "${LKSP_INSTALL_BINDIR}")
lksp_installed_path(data_dir "${LKSP_INSTALL_DATADIR}")
lksp_installed_path(program_dir "${LKSP_INSTALL_PROGRAM_DIR}")
set(LKSP_PROGRAM "${program_dir}/Larkspan")
set(LKSP_LAUNCHER "${bin_dir}/larkspan")
# The paths go unquoted into a desktop entry's Exec key, a shell assignment
# in single quotes and XML text.
if(LKSP_PROGRAM MATCHES "[] \t\"'$`\\&<>%[]" OR LKSP_LAUNCHER MATCHES "[] \t\"'$`\\&<>%[]")
  message(FATAL_ERROR "The wizard's launcher cannot be installed under a path with spaces, quotes "
                      "or any of $`\\&<>%[]: ${LKSP_LAUNCHER}")
endif()
# One staging folder per destination, so that installs side by side into
# different prefixes do not write each other's files.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(LKSP_PACKAGING_STAGE "${LKSP_PACKAGING_STAGE}/${destination}")

configure_file("${LKSP_PACKAGING_SOURCE}/larkspan.in" "${LKSP_PACKAGING_STAGE}/larkspan" @ONLY)
configure_file("${LKSP_PACKAGING_SOURCE}/com.brevanta.Larkspan.desktop.in"
               "${LKSP_PACKAGING_STAGE}/com.brevanta.Larkspan.desktop" @ONLY)
configure_file("${LKSP_PACKAGING_SOURCE}/com.brevanta.larkspan.policy.in"
               "${LKSP_PACKAGING_STAGE}/com.brevanta.larkspan.policy" @ONLY)

file(INSTALL "${LKSP_PACKAGING_STAGE}/larkspan" DESTINATION "${bin_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(INSTALL "${LKSP_PACKAGING_STAGE}/com.brevanta.Larkspan.desktop" DESTINATION "${data_dir}/applications")
file(INSTALL "${LKSP_PACKAGING_STAGE}/com.brevanta.larkspan.policy" DESTINATION "${data_dir}/polkit-1/actions")
