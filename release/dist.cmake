# Makes dist/ from a release build:
#
#	drvmov_VERSION_amd64.deb		CPack's Debian package
#	drvmov-VERSION-linux-x86_64.tar.gz	the program, drvmov-all, their manuals, README, docs/, LICENSE
#	drvmov-VERSION-win64.zip		drvmov.exe, RETARGET.CMD, RETARGET.JS, README.TXT, WINDOWS.TXT,
#					LICENSE.TXT
#	drvmov-VERSION-dos.zip		a FreeDOS package: DRVMOV.COM, RETARGET.BAT, RETDIFF.COM
#	SHA256SUMS
#
# Two runs on one commit give the same bytes: every time stamp is the
# commit's (SOURCE_DATE_EPOCH), files go in in a fixed order, owned by 0:0,
# with fixed modes, and nothing is compressed with a name or a time.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${SOURCE}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT epoch)
    message(FATAL_ERROR "no commit to date the release by: set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
set(epoch $ENV{SOURCE_DATE_EPOCH})
string(TIMESTAMP day "%Y-%m-%d" UTC)

set(dist "${SOURCE}/dist")
set(stage "${BUILD}/stage")
file(REMOVE_RECURSE "${dist}" "${stage}")
file(MAKE_DIRECTORY "${dist}" "${stage}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed: ${command}")
  endif()
endfunction()

# A text file as DOS and Windows have it: CR LF line ends.
function(dos_text from to)
  file(READ "${from}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${to}" "${text}")
endfunction()

# Files of a staged tree get fixed modes, and its directories too.
function(fix_modes dir)
  file(GLOB_RECURSE files LIST_DIRECTORIES true "${dir}/*")
  foreach(f ${files})
    if(IS_DIRECTORY "${f}" OR f MATCHES "(/drvmov|/drvmov-all|\\.exe|\\.COM)$")
      file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
endfunction()

# A zip of the named entries of dir, in that order, each dated by the
# commit, with no extra fields (which would hold the time of this run).
function(zip name dir)
  foreach(entry ${ARGN})
    run(${CMAKE_COMMAND} -E env TZ=UTC touch -d @${epoch} "${dir}/${entry}")
  endforeach()
  run(${CMAKE_COMMAND} -E env TZ=UTC ${CMAKE_COMMAND} -E chdir "${dir}"
    zip -X -q "${dist}/${name}" ${ARGN})
endfunction()

# The Debian package.
run(${CMAKE_COMMAND} -E chdir "${BUILD}" "${CPACK}" -G DEB --config "${BUILD}/CPackConfig.cmake")
file(COPY "${BUILD}/cpack/drvmov_${VERSION}_amd64.deb" DESTINATION "${dist}")

# The program as a tar archive.
set(linux "drvmov-${VERSION}-linux-x86_64")
file(MAKE_DIRECTORY "${stage}/${linux}")
run(strip -o "${stage}/${linux}/drvmov" "${PROGRAM}")
file(COPY "${BUILD}/drvmov.1" "${SOURCE}/library/drvmov-all" "${SOURCE}/library/drvmov-all.1"
  "${SOURCE}/README.md" "${SOURCE}/LICENSE" "${SOURCE}/docs" DESTINATION "${stage}/${linux}")
fix_modes("${stage}/${linux}")
execute_process(
  COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@${epoch}
    -C "${stage}" -cf - "${linux}"
  COMMAND gzip -9n
  OUTPUT_FILE "${dist}/${linux}.tar.gz" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not make ${linux}.tar.gz")
endif()

# The zips' readme, written for what each holds (the repository's README
# names files and pages they do not have), as DOS text.
function(zip_readme to system library sysdoc)
  file(READ "${SOURCE}/release/README.TXT.in" text)
  string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
  string(REPLACE "@SYSTEM@" "${system}" text "${text}")
  string(REPLACE "@LIBRARY@" "${library}" text "${text}")
  string(REPLACE "@SYSDOC@" "${sysdoc}" text "${text}")
  file(WRITE "${stage}/readme.tmp" "${text}")
  dos_text("${stage}/readme.tmp" "${to}")
endfunction()

# The Windows program, with its texts as Windows reads them.
set(win "${stage}/win64")
file(MAKE_DIRECTORY "${win}")
run(x86_64-w64-mingw32-strip -o "${win}/drvmov.exe" "${EXE}")
configure_file("${SOURCE}/library/RETARGET.CMD" "${win}/RETARGET.CMD" COPYONLY)
configure_file("${SOURCE}/library/RETARGET.JS" "${win}/RETARGET.JS" COPYONLY)
zip_readme("${win}/README.TXT" Windows
"RETARGET.CMD, beside drvmov.exe, runs drvmov over every card below the
current folder, the library's root, each card in its own folder, each
control file once, and counts what it did:

    RETARGET A: C:

Each failure is shown after the program's message with the card's path;
the errorlevel is 1 when a card failed. It keeps a mark for each card done,
and each control file's old bytes, in .drvmov-all in the library's root:
the same command again, after a fix or a Ctrl-C, runs only the cards not
yet done. This shows what a run would change, changing nothing:

    RETARGET /PREVIEW A: C:

and this puts back what the last run changed, in each control file that
holds what the run wrote (one changed since is named and left):

    RETARGET /UNDO

Put the folder of drvmov.exe, RETARGET.CMD and RETARGET.JS (which the
preview and the undo use) on the PATH." WINDOWS.TXT)
dos_text("${SOURCE}/docs/windows.md" "${win}/WINDOWS.TXT")
dos_text("${SOURCE}/LICENSE" "${win}/LICENSE.TXT")
fix_modes("${win}")
zip("drvmov-${VERSION}-win64.zip" "${win}" drvmov.exe RETARGET.CMD RETARGET.JS README.TXT
  WINDOWS.TXT LICENSE.TXT)

# The FreeDOS package: its LSM record, the program, and its documents as
# DOS text, every name 8.3 and in upper case.
set(fdos "${stage}/dos")
file(MAKE_DIRECTORY "${fdos}/APPINFO" "${fdos}/BIN" "${fdos}/DOC/DRVMOV")
configure_file("${COM}" "${fdos}/BIN/DRVMOV.COM" COPYONLY)
get_filename_component(comdir "${COM}" DIRECTORY)
configure_file("${comdir}/retdiff.com" "${fdos}/BIN/RETDIFF.COM" COPYONLY)
configure_file("${SOURCE}/library/RETARGET.BAT" "${fdos}/BIN/RETARGET.BAT" COPYONLY)
file(WRITE "${stage}/DRVMOV.LSM"
"Begin3
Title:          drvmov
Version:        ${VERSION}
Entered-date:   ${day}
Description:    Retarget a card's control file to another drive or directory
Summary:        Rewrites the path lines of a card's control file for a new drive
Keywords:       card, control file, drive, path
Author:         the drvmov authors
Maintained-by:  the drvmov authors
Platforms:      DOS (386 or later), FreeDOS, DOSBox
Copying-policy: MIT
End
")
dos_text("${stage}/DRVMOV.LSM" "${fdos}/APPINFO/DRVMOV.LSM")
execute_process(
  COMMAND groff -mandoc -Tascii -P-c "${BUILD}/drvmov.1"
  COMMAND col -bx
  OUTPUT_FILE "${stage}/DRVMOV.TXT" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not render the manual page as text")
endif()
dos_text("${stage}/DRVMOV.TXT" "${fdos}/DOC/DRVMOV/DRVMOV.TXT")
zip_readme("${fdos}/DOC/DRVMOV/README.TXT" DOS
"RETARGET.BAT, beside DRVMOV.COM and RETDIFF.COM (which names each card's
control file and compares files for it) in BIN, runs drvmov over every card
of the current directory (DOS's FOR goes into no subdirectories): run it in
each directory of cards:

    RETARGET A: C:

Each failure is shown after the program's message with the card's name, the
counts come last, and the errorlevel is 1 when a card failed. It keeps, in
RETARGET.JNL in the directory, its arguments, every control file's old
bytes, and each card done with its new bytes: the same command again, after
a fix or a Ctrl-C, runs only the cards not yet done.

    RETARGET /PREVIEW A: C:

shows each line a run would change, and each card that would fail, from a
copy in RETPV in the directory TEMP names (a whole path, such as C:\\TEMP),
and writes nothing in the directory.

    RETARGET /UNDO

gives each control file that still holds what the run wrote its old bytes
back, and names and leaves one changed since. DOSBox's shell has no FOR:
there, call it once a card, in its directory:

    RETARGET /CARD CARD1.CRD A: C:
    RETARGET /PEEK CARD1.CRD A: C:
    RETARGET /PUTBACK CARD1.CRD" DOS.TXT)
dos_text("${SOURCE}/docs/dos.md" "${fdos}/DOC/DRVMOV/DOS.TXT")
dos_text("${SOURCE}/LICENSE" "${fdos}/DOC/DRVMOV/LICENSE.TXT")
fix_modes("${fdos}")
zip("drvmov-${VERSION}-dos.zip" "${fdos}" APPINFO/ APPINFO/DRVMOV.LSM BIN/ BIN/DRVMOV.COM
  BIN/RETARGET.BAT BIN/RETDIFF.COM DOC/ DOC/DRVMOV/ DOC/DRVMOV/DOS.TXT DOC/DRVMOV/DRVMOV.TXT DOC/DRVMOV/LICENSE.TXT
  DOC/DRVMOV/README.TXT)

set(sums "")
foreach(name "drvmov_${VERSION}_amd64.deb" "${linux}.tar.gz" "drvmov-${VERSION}-win64.zip"
    "drvmov-${VERSION}-dos.zip")
  file(SHA256 "${dist}/${name}" hash)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${dist}/SHA256SUMS" "${sums}")
message(STATUS "dist/: ${VERSION}, dated ${day}")
