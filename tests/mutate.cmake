# Makes a weakened copy of one of the program's sources, for the tests to
# find out:
#
#	cmake -DMUTANT=name -DIN=files_linux.cpp -DOUT=copy.cpp -P mutate.cmake
#
# Each text replaced must be found, so that a change to the source that
# leaves a mutant unchanged fails the build instead of testing nothing.
cmake_minimum_required(VERSION 3.25)
file(READ "${IN}" text)

# The text is found by its words, not by its spacing: from's runs of blanks
# and line ends match any such run, so that reformatting the source does not
# break the weakened builds.
function(edit from to)
  # The indentation before the text is the source's own, and stays.
  string(STRIP "${from}" pattern)
  string(REGEX REPLACE "^[ \t\n]+" "" to "${to}")
  foreach(special "\\" "." "*" "+" "?" "(" ")" "[" "]" "^" "$" "|" "{" "}")
    string(REPLACE "${special}" "\\${special}" pattern "${pattern}")
  endforeach()
  string(REGEX REPLACE "[ \t\n]+" "[ \t\n]+" pattern "${pattern}")
  string(REGEX MATCH "${pattern}" found "${text}")
  if(NOT found)
    message(FATAL_ERROR "${MUTANT}: not found in ${IN}: ${from}")
  endif()
  string(REPLACE "${found}" "${to}" replaced "${text}")
  set(text "${replaced}" PARENT_SCOPE)
endfunction()

if(MUTANT STREQUAL "no_file_sync")
  # The file's data is never synced, neither the copy's nor in place.
  edit("return TEMP_FAILURE_RETRY(fsync(ctl.copy)) == 0;" "return true;")
  edit("bool SyncControl()\n{\n\treturn TEMP_FAILURE_RETRY(fsync(ctl.inplace)) == 0;"
    "bool SyncControl()\n{\n\treturn true;")
elseif(MUTANT STREQUAL "no_directory_sync")
  edit("\tif (TEMP_FAILURE_RETRY(fsync(ctl.filedir)) == 0)\n\t\treturn true;"
    "\treturn true;")
elseif(MUTANT STREQUAL "sync_after_rename")
  # The copy is synced, but only once it has been renamed.
  edit("return TEMP_FAILURE_RETRY(fsync(ctl.copy)) == 0;" "return true;")
  edit("bool SyncDirectory()\n{"
    "bool SyncDirectory()\n{\n\tint late = openat(ctl.filedir, ctl.leaf, O_RDONLY | O_CLOEXEC);\n\tfsync(late);\n\tclose(late);")
elseif(MUTANT STREQUAL "no_growing")
  # A longer text goes over the old one in place before the file has its
  # new length.
  edit("\tif (len > oldlen) {" "\tif (false) {")
elseif(MUTANT STREQUAL "durable_unsynced")
  # A failed sync of the directory after the rename is taken for success.
  edit("return SyncDirectory() ? SaveResult::Saved : SaveResult::Unsynced;"
    "return (void)SyncDirectory(), SaveResult::Saved;")
elseif(MUTANT STREQUAL "dos_fail")
  # The disk fills up halfway through the new text.
  edit("\treturn WriteAll(handle, text, len);" "\treturn WriteAll(handle, text, len / 2) && false;")
elseif(MUTANT STREQUAL "dos_cut")
  # Stops, with status 3, where a power cut just before the new text goes
  # over the file would: the file grown with Ctrl-Z, the copy whole.
  edit("long WriteControlAt(const void *data, size_t len, size_t off)\n{"
    "long WriteControlAt(const void *data, size_t len, size_t off)\n{\n\tif (off == 0)\n\t\tDosExit(3);")
else()
  message(FATAL_ERROR "no mutant ${MUTANT}")
endif()
file(WRITE "${OUT}" "${text}")
