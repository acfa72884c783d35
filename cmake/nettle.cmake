# nettle 4 dropped the length argument of the *_digest functions (the whole
# digest is always written); nettle 3 wants it. Which of the two calls the
# headers at hand take is tried, not guessed from a version.
include(CheckCXXSourceCompiles)

# Sets ${out} to 1 when the sha256_digest of the nettle headers in
# NETTLE_INCLUDE_DIR (or the compiler's own include path) takes a length,
# 0 when it does not.
function(korrin_nettle_digest_call out)
  set(CMAKE_REQUIRED_INCLUDES ${NETTLE_INCLUDE_DIR})
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(probe "#include <nettle/sha2.h>\nvoid probe(sha256_ctx* c, uint8_t* d) { ")
  # The result is kept per header directory: another nettle is tried anew.
  string(MD5 key "${NETTLE_INCLUDE_DIR}")
  check_cxx_source_compiles("${probe}sha256_digest(c, d); }" KORRIN_NETTLE_DIGEST2_${key})
  check_cxx_source_compiles("${probe}sha256_digest(c, SHA256_DIGEST_SIZE, d); }" KORRIN_NETTLE_DIGEST3_${key})
  if(KORRIN_NETTLE_DIGEST2_${key})
    set(${out} 0 PARENT_SCOPE)
  elseif(KORRIN_NETTLE_DIGEST3_${key})
    set(${out} 1 PARENT_SCOPE)
  else()
    message(FATAL_ERROR "nettle's sha256_digest in ${NETTLE_INCLUDE_DIR}/nettle/sha2.h takes neither "
                        "(ctx, digest) nor (ctx, length, digest)")
  endif()
endfunction()
