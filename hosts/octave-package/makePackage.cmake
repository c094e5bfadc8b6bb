# cmake -DCONTENTS=packageContents.cmake -P makePackage.cmake
#
# Lays out the Octave package in a fresh staging folder and archives it as
# pkg expects:
#   NAME-VERSION/DESCRIPTION, COPYING (the licence), INDEX, pre_install.m,
#   NAME-VERSION/doc/CITATION.cff,
#   NAME-VERSION/inst/ARCH/: the MEX files and their help, side by side, as in
#   the build folder, so that the help files never stand in front of the MEX
#   files on Octave's path; pkg moves inst/ARCH/ to the package's
#   architecture-dependent folder.
# The archive is written under a temporary name and renamed into place: a
# failed build leaves the previous archive or none, never a partial one.
include(${CONTENTS})

file(REMOVE_RECURSE ${stage})
set(top ${stage}/${packageName})
file(MAKE_DIRECTORY ${top}/inst/${architecture} ${top}/doc)
file(COPY ${topFiles} DESTINATION ${top})
file(COPY_FILE ${licence} ${top}/COPYING)
file(COPY ${docFiles} DESTINATION ${top}/doc)
file(COPY ${functions} DESTINATION ${top}/inst/${architecture})

# Files in a fixed order and with the release date, so that the same build
# makes the same archive.
file(GLOB_RECURSE members RELATIVE ${stage} ${top}/*)
list(SORT members)
get_filename_component(archiveName ${archive} NAME)
set(partial ${stage}/${archiveName}.partial)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cfz ${partial} --format=gnutar --mtime=${releaseDate} -- ${members}
  WORKING_DIRECTORY ${stage} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${partial})
  message(FATAL_ERROR "could not write ${partial}")
endif()
file(RENAME ${partial} ${archive})
