# Warnings for our own targets, sanitizers for everything.
add_library(qm_flags INTERFACE)
target_compile_options(qm_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor)
if(QM_WERROR)
  target_compile_options(qm_flags INTERFACE -Werror)
endif()
# g++ 12 false positives: Asio's coroutine frames (mismatched-new-delete),
# moves of std::variant and std::optional (maybe-uninitialized).
target_compile_options(qm_flags INTERFACE -Wno-mismatched-new-delete -Wno-maybe-uninitialized)

if(QM_SANITIZE)
  add_compile_options(-fsanitize=${QM_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QM_SANITIZE})
  if(QM_SANITIZE MATCHES "thread")
    # g++ 12 warns that TSan does not see the fences inside Asio.
    add_compile_options(-Wno-tsan)
  endif()
  if(QM_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
