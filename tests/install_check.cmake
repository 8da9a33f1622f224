# Installs the build in BUILD_DIR into OUT/prefix with a small front end and checks the layout:
# the server runs from there, the front end is under share/corvane/web and the user unit names
# the installed server and keeps the data under ~/.local/share/corvane.
file(REMOVE_RECURSE "${OUT}")
file(WRITE "${OUT}/dist/index.html" "<p>front end</p>\n")
file(WRITE "${OUT}/dist/assets/app.js" "1;\n")
set(ENV{CORVANE_WEB_DIST} "${OUT}/dist")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${OUT}/prefix"
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()

set(prefix "${OUT}/prefix")
foreach(file bin/corvane-server share/corvane/web/index.html share/corvane/web/assets/app.js
             share/systemd/user/corvane.service)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

file(READ "${prefix}/share/systemd/user/corvane.service" unit)
foreach(line "ExecStart=${prefix}/bin/corvane-server"
             "Environment=ROOMS_DIR=%h/.local/share/corvane/rooms" "WantedBy=default.target")
  string(FIND "${unit}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the unit lacks \"${line}\":\n${unit}")
  endif()
endforeach()

execute_process(COMMAND "${prefix}/bin/corvane-server" --version
                WORKING_DIRECTORY "${OUT}" RESULT_VARIABLE ran OUTPUT_VARIABLE version)
if(NOT ran EQUAL 0 OR NOT version MATCHES "^corvane-server [0-9]+\\.[0-9]+\\.[0-9]+\n$")
  message(FATAL_ERROR "the installed server answered ${ran}: ${version}")
endif()
