# Fetches a package from the npm registry at configure time with `npm pack`,
# checks it against a pinned SHA-512 and unpacks it into <work>/package.
# A tarball left by an earlier configure is reused while it still matches.
#
#   kolvex_npm_fetch(<label> <package@version> <tarball name> <sha512 hex>
#                    <work folder> <file inside package/ that shows it unpacked>
#                    <hint for the error messages>)

function(kolvex_npm_fetch label package tarball_name sha512 work marker hint)
  set(tarball "${work}/${tarball_name}")
  file(MAKE_DIRECTORY "${work}")

  set(have_tarball FALSE)
  if(EXISTS "${tarball}")
    file(SHA512 "${tarball}" digest)
    if(digest STREQUAL sha512)
      set(have_tarball TRUE)
    else()
      file(REMOVE "${tarball}")
    endif()
  endif()

  if(NOT have_tarball)
    find_program(KOLVEX_NPM npm)
    if(NOT KOLVEX_NPM)
      message(FATAL_ERROR "${label}: npm was not found, so ${package} cannot be fetched. ${hint}")
    endif()
    message(STATUS "${label}: fetching ${package} with npm pack")
    execute_process(
      COMMAND "${KOLVEX_NPM}" pack "${package}" --pack-destination "${work}"
      WORKING_DIRECTORY "${work}"
      RESULT_VARIABLE npm_result
      OUTPUT_VARIABLE npm_out
      ERROR_VARIABLE npm_err)
    if(NOT npm_result EQUAL 0 OR NOT EXISTS "${tarball}")
      message(FATAL_ERROR "${label}: 'npm pack ${package}' failed (${npm_result}):\n"
                          "${npm_err}\n${hint}")
    endif()
    file(SHA512 "${tarball}" digest)
    if(NOT digest STREQUAL sha512)
      file(REMOVE "${tarball}")
      message(FATAL_ERROR "${label}: ${tarball_name} has SHA-512 ${digest}, "
                          "expected ${sha512}; refusing to use it. ${hint}")
    endif()
  endif()

  # Unpack afresh whenever the sources are absent (the tarball is verified).
  if(NOT EXISTS "${work}/package/${marker}")
    file(REMOVE_RECURSE "${work}/package")
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E tar xzf "${tarball}"
      WORKING_DIRECTORY "${work}"
      RESULT_VARIABLE tar_result)
    if(NOT tar_result EQUAL 0)
      message(FATAL_ERROR "${label}: unpacking ${tarball} failed. ${hint}")
    endif()
  endif()
endfunction()
