# Build-time steps for the client's certificates, run with `cmake -P`.
#
#   -DSTEP=roots -DOUT=<file> -DINPUTS=<pem>|<pem>...
#       Concatenates PEM files into the bundle that is built into the program.
#   -DSTEP=test_tls -DOUT_DIR=<folder> -DOPENSSL=<openssl program>
#       Creates the test CA with a server certificate for 127.0.0.1 and
#       localhost, and a second CA that the client does not know with its own
#       server certificate, for the local test service.

cmake_minimum_required(VERSION 3.25)

if(STEP STREQUAL "roots")
  set(bundle "")
  string(REPLACE "|" ";" inputs "${INPUTS}")
  foreach(input IN LISTS inputs)
    file(READ "${input}" text)
    string(APPEND bundle "${text}\n")
  endforeach()
  file(WRITE "${OUT}.tmp" "${bundle}")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

if(NOT STEP STREQUAL "test_tls")
  message(FATAL_ERROR "unknown step '${STEP}'")
endif()

function(run_openssl)
  execute_process(COMMAND "${OPENSSL}" ${ARGN}
    WORKING_DIRECTORY "${OUT_DIR}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${errors}")
  endif()
endfunction()

# <prefix>_ca.pem/.key and <prefix>_server.pem/.key
function(make_authority prefix common_name)
  run_openssl(req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
    -keyout ${prefix}_ca.key -out ${prefix}_ca.pem -days 3650 -subj "/CN=${common_name}"
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
  run_openssl(req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
    -keyout ${prefix}_server.key -out ${prefix}_server.csr -subj "/CN=localhost")
  run_openssl(x509 -req -in ${prefix}_server.csr -CA ${prefix}_ca.pem -CAkey ${prefix}_ca.key
    -CAcreateserial -CAserial ${prefix}_ca.srl -days 3650 -out ${prefix}_server.pem -extfile server.ext)
  file(REMOVE "${OUT_DIR}/${prefix}_server.csr" "${OUT_DIR}/${prefix}_ca.srl")
endfunction()

file(MAKE_DIRECTORY "${OUT_DIR}")
file(WRITE "${OUT_DIR}/server.ext"
  "basicConstraints=critical,CA:FALSE\n"
  "keyUsage=critical,digitalSignature\n"
  "extendedKeyUsage=serverAuth\n"
  "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
  "subjectKeyIdentifier=hash\n"
  "authorityKeyIdentifier=keyid\n")
make_authority(test "Zelvo Dock Test CA")
make_authority(unknown "Unknown Test CA")
