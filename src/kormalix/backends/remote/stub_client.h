// What a stub is asked, as typed calls: the requests the remote backend
// makes and their replies read, over RspClient's send-and-wait. What the
// stub offers is learnt here, once, as Support values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/backends/remote/points.h"
#include "kormalix/backends/remote/rsp_client.h"

namespace kmx::remote {

// The registers of a `g` reply (i386: eax ecx edx ebx esp ebp esi edi eip
// eflags cs ss ds es fs gs, four bytes each).
struct StubRegisters {
  Registers regs;
  // The code runs at privilege 3 with one data selector in DS, ES and SS.
  bool flat_user = false;
};
// Throws ProtocolError when the reply holds no registers (an error, or
// fewer than 16 of them).
StubRegisters parse_registers(const std::string& g);

// The requests that list the threads, and their count from the replies:
// 1, 2 for more than one, -1 when the stub does not list threads.
inline constexpr const char* kFirstThreads = "qfThreadInfo";
inline constexpr const char* kNextThreads = "qsThreadInfo";
int thread_count(const std::string& first, const std::string& next);

// A request that reads memory, and the one that lists the stub's monitor
// command's output.
std::string read_request(uint32_t address, uint32_t size);
std::string monitor_request(std::string_view command);

class StubClient {
 public:
  explicit StubClient(RspClient& rsp) : rsp_(rsp) {}

  // qSupported and no-ack mode, then vCont? (see vcont()).
  void handshake();
  RspClient& rsp() { return rsp_; }

  // vCont with all four actions we use (s, c, S, C): resumes go as vCont.
  Support vcont() const { return vcont_; }
  // A qXfer object that qSupported lists ("auxv", "memory-map", "features").
  Support object(const std::string& name) const;
  // vFile: not known until first tried, No once it answered empty.
  Support vfile() const { return vfile_; }

  // The stop the target is in ('?').
  std::string why_stopped() { return rsp_.request("?"); }
  // The target's process id as qC tells it ("QC<tid>" or "QCp<pid>.<tid>";
  // without the process, the first thread's id is the process's); nullopt
  // when it says none.
  std::optional<int> process_id();
  // A qXfer object read whole, a piece at a time: what came, and whether a
  // reply other than a piece ended it early.
  struct Object {
    std::string data;
    bool refused = false;
  };
  // `annex` names the document of an object of several ("target.xml").
  Object read_object(const std::string& name, const std::string& annex = {});
  // A file of the stub's machine through vFile; nullopt when it cannot be
  // opened or vFile is not offered.
  std::optional<std::string> read_file(const std::string& path);
  // The request that steps or continues, delivering the signal (GDB's
  // number, 0 for none). A step of `thread` (as a stop reply named it)
  // steps only that thread and lets the others run on, as gdb does (and as
  // the native machine steps): qemu-i386 steps every thread it is asked
  // to, and each then stops with a reply of its own.
  std::string resume_request(bool step, int gdb_sig, const std::string& thread = {}) const;
  // Z or z of breakpoint `type` (0 software, 1 hardware) at one byte. An
  // insert's answer tells whether the stub offers the type (see points()).
  Answer breakpoint(int type, bool insert, uint32_t address);
  // What the stub offers of Z0 to Z4, learnt from its answers to inserts.
  PointSupport& points() { return points_; }
  bool write_memory(uint32_t address, std::span<const uint8_t> bytes);
  // EIP with P, else with g and G for a stub that offers no P.
  void set_eip(uint32_t eip);

 private:
  RspClient& rsp_;
  Support vcont_ = Support::Unknown;
  Support vfile_ = Support::Unknown;
  PointSupport points_;
};

}  // namespace kmx::remote
