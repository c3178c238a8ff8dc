// QEMU's own record and replay of a whole run (-icount rr=record|replay):
// what the qemu machine adds to QEMU's command line for it, and the files
// it needs, checked and made before QEMU starts.
//
// Choices a user meets:
// * --record=FILE writes QEMU's log of the run's inputs to FILE and the
//   machine's state at its start (QEMU's snapshot "start") to FILE.qcow2
//   beside it, an empty qcow2 image written by the host (no drive of the
//   guest uses it); both are overwritten, as QEMU overwrites FILE.
// * --replay=FILE replays them: the same image and the same arguments for
//   QEMU must be given, as to QEMU itself. QEMU goes back by loading that
//   snapshot and replaying forward, so a step back costs a replay from the
//   start.
// * The instruction counter runs with shift=auto (QEMU's own choice of the
//   guest's speed); the machine has no network (-nic none), and a booted
//   disk or floppy image is refused (its writes would make the replay
//   start from another disk, and a raw drive takes no snapshot).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kmx::qemu {

struct RecordReplay {
  enum class Mode { Off, Record, Replay } mode = Mode::Off;
  std::string file;  // QEMU's log of the run
};

// --record and --replay as one: Off when neither is given.
RecordReplay record_replay(const std::optional<std::string>& record, const std::optional<std::string>& replay);

// The snapshot's image beside the log: FILE.qcow2.
std::string snapshot_image(const std::string& file);

// `text` as one value of a QEMU option (a comma is written twice).
std::string qemu_option_value(const std::string& text);

// An empty qcow2 image (version 2, 64 KiB clusters) of `size` bytes for
// the guest: the header, a refcount table, one refcount block and the L1
// table, each in a cluster of its own, with nothing allocated yet.
std::vector<uint8_t> empty_qcow2(uint64_t size);

// Before QEMU starts: for a recording, FILE must be writable and
// FILE.qcow2 is written; for a replay, both must be readable files.
// Throws LoadError with the file and the reason.
void prepare_files(const RecordReplay& rr);

// QEMU's arguments for it (none when Off).
std::vector<std::string> qemu_arguments(const RecordReplay& rr);

}  // namespace kmx::qemu
