# nolva_check_console_packages(<console dir>)
# nolva-broker embeds every file <console dir>/assets.cmake lists, xterm.js among them from
# node_modules, which only scripts/setup fills (npm ci). Without this check a fresh clone
# configures fine and then fails deep in the build with "no known rule to make" xterm.mjs.
# The messages start with a space: CMake leaves such a text as it is instead of wrapping it,
# so the fix stays on one line.

# nolva_console_asset_files(<console dir> <out var>)
# The files <console dir>/assets.cmake lists (its pairs are served path, file), relative to
# <console dir>.
function(nolva_console_asset_files console_dir out)
  include("${console_dir}/assets.cmake")
  set(files "")
  list(LENGTH NOLVA_CONSOLE_ASSETS count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 1 ${last} 2)
    list(GET NOLVA_CONSOLE_ASSETS ${i} file)
    list(APPEND files "${file}")
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

function(nolva_check_console_packages console_dir)
  nolva_console_asset_files("${console_dir}" files)
  foreach(file IN LISTS files)
    if(EXISTS "${console_dir}/${file}")
      continue()
    endif()
    if(file MATCHES "^node_modules/")
      message(FATAL_ERROR " nolva-broker embeds console/${file}, which is missing: run scripts/setup (or configure with -DNOLVA_BUILD_BROKER=OFF to build the daemon alone)")
    endif()
    message(FATAL_ERROR " console/assets.cmake lists ${file}, which does not exist")
  endforeach()
endfunction()
