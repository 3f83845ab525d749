# The pins of the model catalog, read from pins.json when the build is
# configured: the account on the model hub that publishes every model's
# repository ("owner"), and per catalog id the repository revision (40
# lowercase hex digits) and the SHA-256 of the file at that revision (64).
# Whoever knows them fills them in; an empty value pins nothing, and a model
# without a revision offers no download, one without a digest is identified
# by its size, its family and the engine loading it.
#
# Used two ways:
#   include(catalog/pins.cmake) then kelo_catalog_pins(<pins.json> <out.inc>)
#   cmake -DPINS=<pins.json> -DOUT=<out.inc> -P core/catalog/pins.cmake
# A malformed file stops the build with a message naming the bad value.

function(kelo_catalog_pins pins out)
  file(READ "${pins}" text)
  string(JSON kind ERROR_VARIABLE err TYPE "${text}")
  if(err OR NOT kind STREQUAL "OBJECT")
    message(FATAL_ERROR "${pins}: not a JSON object ${err}")
  endif()

  string(JSON owner ERROR_VARIABLE err GET "${text}" owner)
  if(err)
    message(FATAL_ERROR "${pins}: \"owner\" is missing")
  endif()
  # An account name: it goes into a URL path as it is.
  if(NOT owner MATCHES "^[A-Za-z0-9._-]*$")
    message(FATAL_ERROR "${pins}: \"owner\" \"${owner}\" is no account name")
  endif()

  string(JSON kind ERROR_VARIABLE err TYPE "${text}" models)
  if(err OR NOT kind STREQUAL "OBJECT")
    message(FATAL_ERROR "${pins}: \"models\" is not an object")
  endif()
  string(JSON count LENGTH "${text}" models)
  set(rows "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON id MEMBER "${text}" models ${i})
      if(NOT id MATCHES "^[a-z0-9._-]+$")
        message(FATAL_ERROR "${pins}: \"${id}\" is no model id")
      endif()
      foreach(field revision sha256)
        string(JSON value ERROR_VARIABLE err GET "${text}" models "${id}" ${field})
        if(err)
          message(FATAL_ERROR "${pins}: \"${id}\" has no \"${field}\"")
        endif()
        set(${field} "${value}")
      endforeach()
      foreach(check "revision;40" "sha256;64")
        list(GET check 0 field)
        list(GET check 1 digits)
        # CMake's expressions know no counted repetition: the length is checked apart.
        string(LENGTH "${${field}}" length)
        if(NOT (length EQUAL 0 OR (length EQUAL digits AND "${${field}}" MATCHES "^[0-9a-f]+$")))
          message(FATAL_ERROR "${pins}: the ${field} of \"${id}\" is not ${digits} lowercase hex digits")
        endif()
      endforeach()
      string(APPEND rows "    {\"${id}\", \"${revision}\", \"${sha256}\"},\n")
    endforeach()
  endif()

  # Written only when it changes, so an untouched pin file rebuilds nothing. The file is
  # named from the repository's root, so that the header is the same in every checkout.
  set(shown "${pins}")
  if(DEFINED PROJECT_SOURCE_DIR)
    file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${pins}")
  endif()
  set(content "// Made from ${shown} when the build was configured; edit that file instead.\n")
  string(APPEND content "constexpr std::string_view kPinnedOwner = \"${owner}\";\n")
  string(APPEND content "constexpr Pin kPins[] = {\n${rows}    {\"\", \"\", \"\"},  // keeps the table non-empty\n};\n")
  file(CONFIGURE OUTPUT "${out}" CONTENT "${content}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED PINS)
  kelo_catalog_pins("${PINS}" "${OUT}")
endif()
