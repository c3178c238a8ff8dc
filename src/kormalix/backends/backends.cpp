/*
 * Builds a fresh table of the machines that can hold a target, each entry joining a factory to the
 * options it accepts.
 */
#include "kormalix/backends/backends.h"

#include "kormalix/backends/core/core_backend.h"
#include "kormalix/backends/native/native_backend.h"
#include "kormalix/backends/pc/pc_backend.h"
#include "kormalix/backends/qemu/qemu_backend.h"
#include "kormalix/backends/remote/remote_backend.h"

namespace kmx {

std::vector<BackendEntry> standard_backends() {
  std::vector<BackendEntry> all;
  all.push_back({"native", "an i386 Linux program as a real process under ptrace", make_native_backend, attach_native_backend, true});
  all.push_back(pc_backend_entry());
  all.push_back({"remote", "whatever a GDB remote-protocol stub holds (--connect, --stub)", remote::make_remote_backend, {}, true, true});
  // The values after the factory go by position in BackendEntry: the empty braces leave attach
  // unset, and the two trues are boots and debugs_kernels, so a field inserted between them would
  // shift their meaning.
  all.push_back({"qemu", "a real PC: a kernel or boot image under qemu-system-i386", qemu::make_qemu_backend, {}, false, false, true, false, true});
  all.push_back(core_backend_entry());
  return all;
}

}  // namespace kmx
