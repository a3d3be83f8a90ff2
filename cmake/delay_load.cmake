# Shared libraries that only some commands use are loaded when the program
# first calls into them instead of at every start: `davevizida --version`
# must not pay for the desktop toolkit, D-Bus, FUSE and the HTTP stack.
#
#   dz_delay_load(<executable> <library>...)
#
# For each library (a name as find_library takes it) every exported function
# gets a stub in the executable: a jump through a slot that first points at a
# resolver, which opens the library (dlopen by its soname), looks the
# function up and puts it in the slot, so later calls cost one indirect jump.
# The stubs are hidden and objects win over shared libraries at link time, so
# with --as-needed the libraries drop out of the executable's start-up list.
# A library that is still needed at start for another reason (a data symbol)
# simply stays on it. x86-64 only; elsewhere the libraries load at start as
# before. The executable's own relative relocations are packed (DT_RELR),
# which the loader applies in a fraction of the time.
enable_language(ASM)

function(dz_delay_load target)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    return()
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_delay_load.S")
  set(seen "")
  set(asm "/* Made by cmake/delay_load.cmake; the stubs of delay-loaded libraries. */\n")
  string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")
  set(id 0)
  foreach(name ${ARGN})
    unset(lib)
    find_library(lib NAMES ${name} NO_CACHE REQUIRED)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${lib}" OUTPUT_VARIABLE dump
                    COMMAND_ERROR_IS_FATAL ANY)
    if(NOT dump MATCHES "SONAME +([^ \n]+)")
      message(FATAL_ERROR "delay_load: ${lib} has no soname")
    endif()
    set(soname "${CMAKE_MATCH_1}")
    execute_process(COMMAND ${CMAKE_NM} -D --defined-only --format=posix "${lib}"
                    OUTPUT_VARIABLE syms COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" lines "${syms}")
    set(funcs "")
    foreach(line ${lines})
      # "name[@[@]version] type value size"; functions are T, W and i.
      if(line MATCHES "^([A-Za-z][A-Za-z0-9_]*)(@[^ ]*)? [TWi] ")
        set(sym "${CMAKE_MATCH_1}")
        if(NOT sym IN_LIST seen AND NOT sym MATCHES "^(_init|_fini)$")
          list(APPEND funcs "${sym}")
          list(APPEND seen "${sym}")
        endif()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES funcs)
    list(LENGTH funcs count)
    set(L "dz_delay_${id}")
    string(APPEND asm "\n/* ${soname}: ${count} functions */\n  .section .rodata\n")
    string(APPEND asm "${L}_soname: .asciz \"${soname}\"\n")
    set(n 0)
    set(names "")
    set(slots "")
    set(text "")
    foreach(sym ${funcs})
      string(APPEND asm "${L}_n${n}: .asciz \"${sym}\"\n")
      string(APPEND names "  .quad ${L}_n${n}\n")
      string(APPEND slots "  .quad ${L}_r${n}\n")
      string(APPEND text "  .globl ${sym}\n  .hidden ${sym}\n  .type ${sym},@function\n${sym}:\n"
                         "  jmp *${L}_slots+${n}*8(%rip)\n${L}_r${n}:\n  pushq $${n}\n"
                         "  jmp ${L}_resolve\n")
      math(EXPR n "${n} + 1")
    endforeach()
    string(APPEND asm "  .section .data.rel.ro,\"aw\"\n  .balign 8\n${L}_names:\n${names}")
    # The descriptor the resolver reads: soname, names, slots, count, id.
    string(APPEND asm "${L}_lib:\n  .quad ${L}_soname, ${L}_names, ${L}_slots, ${count}, ${id}\n")
    string(APPEND asm "  .data\n  .balign 8\n${L}_slots:\n${slots}")
    string(APPEND asm "  .text\n  .p2align 4\n${text}")
    # Keeps every argument register, asks the resolver for the function and
    # jumps to it as if it had been called directly.
    string(APPEND asm "${L}_resolve:\n"
                      "  pushq %rdi\n  pushq %rsi\n  pushq %rdx\n  pushq %rcx\n"
                      "  pushq %r8\n  pushq %r9\n  pushq %rax\n  subq $136, %rsp\n")
    foreach(x RANGE 7)
      math(EXPR at "${x} * 16")
      string(APPEND asm "  movdqu %xmm${x}, ${at}(%rsp)\n")
    endforeach()
    string(APPEND asm "  leaq ${L}_lib(%rip), %rdi\n  movq 192(%rsp), %rsi\n"
                      "  call dz_delay_resolve\n  movq %rax, %r11\n")
    foreach(x RANGE 7)
      math(EXPR at "${x} * 16")
      string(APPEND asm "  movdqu ${at}(%rsp), %xmm${x}\n")
    endforeach()
    string(APPEND asm "  addq $136, %rsp\n  popq %rax\n  popq %r9\n  popq %r8\n  popq %rcx\n"
                      "  popq %rdx\n  popq %rsi\n  popq %rdi\n  addq $8, %rsp\n  jmp *%r11\n")
    math(EXPR id "${id} + 1")
  endforeach()
  file(WRITE "${out}.tmp" "${asm}")
  file(COPY_FILE "${out}.tmp" "${out}" ONLY_IF_DIFFERENT)
  target_sources(${target} PRIVATE "${out}" "${CMAKE_CURRENT_SOURCE_DIR}/delay_load.cpp")
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,-z,pack-relative-relocs)
endfunction()
