# What `cmake --install` puts where, and the Debian package that `cpack -G DEB`
# makes of it. Included once, at the end of the top-level CMakeLists.txt, when
# every target exists.
#
#   bin/kormalix                        the host, the one command users type
#   bin/vxl-disasm                      the disassembler tool (its rule is in tools/disasm)
#   libexec/kormalix/vextrel            the debugger: it cannot run by itself, so it stays
#                                       off PATH; the host finds it relative to its own
#                                       directory (src/kormalix/host_files.cpp)
#   libexec/kormalix/kormalix-window.so the window display, which the host loads (found
#                                       the same way) only when a window is asked for
#   libexec/kormalix/kormalix-pc.so     the pc backend (Unicorn), loaded the same way only
#                                       when a pc target is started
#   share/kormalix/examples/native/     raw and demo, with their sources
#   share/kormalix/examples/pc/         the pc images, the picture of the hi-colour demo,
#                                       and crt0.S and kmx_pc.h to build a target of one's own
#   share/doc/kormalix/README.md
#   share/man/man1/kormalix.1

# The package is called kormalix (the command), not after the project.
set(CMAKE_INSTALL_DOCDIR "share/doc/kormalix" CACHE PATH "Documentation (DOCDIR)")
include(GNUInstallDirs)

# The host looks for the debugger and the window's module at this path
# relative to its own folder, so the two always agree, whatever BINDIR and
# LIBEXECDIR are set to.
set(VXL_DEBUGGER_INSTALL_DIR "${CMAKE_INSTALL_LIBEXECDIR}/kormalix")
file(RELATIVE_PATH _vxl_debugger_reldir "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_LIBEXECDIR}/kormalix")
set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/kormalix/host_files.cpp
             DIRECTORY ${PROJECT_SOURCE_DIR}/src/kormalix
             APPEND PROPERTY COMPILE_DEFINITIONS "KMX_LIBEXEC_RELDIR=\"${_vxl_debugger_reldir}\"")

install(TARGETS kormalix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vextrel RUNTIME DESTINATION ${VXL_DEBUGGER_INSTALL_DIR})
install(TARGETS kmx_window kmx_pc_module LIBRARY DESTINATION ${VXL_DEBUGGER_INSTALL_DIR})

set(_vxl_examples ${CMAKE_INSTALL_DATADIR}/kormalix/examples)
install(PROGRAMS ${PROJECT_BINARY_DIR}/examples/native/raw ${PROJECT_BINARY_DIR}/examples/native/demo
        DESTINATION ${_vxl_examples}/native)
install(FILES ${PROJECT_SOURCE_DIR}/examples/native/raw.c ${PROJECT_SOURCE_DIR}/examples/native/demo.c
        DESTINATION ${_vxl_examples}/native)
# The pc images are loaded by the host, never run by the system: plain files.
install(FILES
          ${PROJECT_BINARY_DIR}/examples/pc/demo13h.elf
          ${PROJECT_BINARY_DIR}/examples/pc/hicolour.elf
          ${PROJECT_BINARY_DIR}/examples/pc/exceptions.elf
          ${PROJECT_BINARY_DIR}/examples/pc/picture.kpic
          ${PROJECT_SOURCE_DIR}/examples/pc/crt0.S
          ${PROJECT_SOURCE_DIR}/examples/pc/kmx_pc.h
          ${PROJECT_SOURCE_DIR}/examples/pc/demo13h.c
          ${PROJECT_SOURCE_DIR}/examples/pc/hicolour.c
          ${PROJECT_SOURCE_DIR}/examples/pc/exceptions.c
        DESTINATION ${_vxl_examples}/pc)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/kormalix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# cpack -G DEB
set(CPACK_PACKAGE_NAME kormalix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The kormalix developers")
set(CPACK_PACKAGE_CONTACT "kormalix developers <kormalix-dev@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "full-screen debugger for 32-bit x86 code, and its host environment")
set(CPACK_PACKAGE_DESCRIPTION
    "vextrel is a keyboard-driven debugger for 32-bit x86 code on one 80 x 50 text screen:\n\
disassembly, registers and flags, the memory manager and heap, the interrupt lines, the stack\n\
and a memory dump. kormalix is the command that runs it: it plays the PC the debugger runs on,\n\
in a terminal, an SDL window or headless, and runs the target as a real i386 Linux process\n\
under ptrace or on an emulated PC.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY kormalix)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(VXL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VXL_DPKG_SHLIBDEPS)
  # The libraries that the host and the debugger are linked against, and
  # libc6-i386 for the bundled dynamic 32-bit demo.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# To build targets of one's own for the native machine.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gcc-multilib")
set(CPACK_GENERATOR DEB)
include(CPack)
