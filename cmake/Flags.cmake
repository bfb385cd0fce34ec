# Warnings for our own targets, sanitizers for everything.
add_library(qm_flags INTERFACE)
target_compile_options(qm_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor)
if(QM_WERROR)
  target_compile_options(qm_flags INTERFACE -Werror)
endif()
# Boost.Asio's coroutine machinery trips this g++ 12 false positive.
target_compile_options(qm_flags INTERFACE -Wno-mismatched-new-delete)

if(QM_SANITIZE)
  add_compile_options(-fsanitize=${QM_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QM_SANITIZE})
  if(QM_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
