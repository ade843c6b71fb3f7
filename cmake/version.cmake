# Writes the header that gives the code its version and the commit it was built from.
# Runs at every build (the commit moves without CMake re-running); the header is
# rewritten only when its content changes, so an unchanged commit rebuilds nothing.
# In: SRC (source tree), OUT (header), VERSION (the project version).
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  # Only the source tree's own repository counts: an unpacked tarball inside some
  # other checkout must not take that checkout's commit.
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SRC}" src)
  endif()
  if(rc EQUAL 0 AND top STREQUAL src)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND NOT head STREQUAL "")
      set(commit "${head}")
      # Built with changes not yet committed: the commit alone would not say what ran.
      # (status, unlike diff-index, refreshes stale stat data before it compares.)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" status --porcelain --untracked-files=no
                      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND NOT changes STREQUAL "")
        string(APPEND commit "-dirty")
      endif()
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT "${OUT}" CONTENT "// Generated at build time from the project version and the git commit.
#pragma once
#define QUELLAN_VERSION \"${VERSION}\"
#define QUELLAN_COMMIT \"${commit}\"
" @ONLY)
