/*
 * Builds the requests of GDB's remote protocol as text and turns the replies into typed values.
 * StubClient sends its requests through an RspClient that it holds by reference, so that object
 * must outlive it. handshake comes before any resume: until the vCont? answer is known,
 * resume_request falls back to the older single-letter form. Support for vFile and for breakpoints
 * is learnt later, from the replies to real use. The free functions and resume_request send
 * nothing themselves.
 */
#include "kormalix/backends/remote/stub_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kmx::remote {

StubRegisters parse_registers(const std::string& g) {
  // Sixteen registers of four bytes, two hex digits a byte, make 128 characters.
  if (g.size() < 16 * 8 || g[0] == 'E') throw ProtocolError("the stub sent no registers ('g' answered '" + g.substr(0, 8) + "')");
  StubRegisters s;
  Registers& r = s.regs;
  r.eax = le32_at(g, 0);
  r.ecx = le32_at(g, 1);
  r.edx = le32_at(g, 2);
  r.ebx = le32_at(g, 3);
  r.esp = le32_at(g, 4);
  r.ebp = le32_at(g, 5);
  r.esi = le32_at(g, 6);
  r.edi = le32_at(g, 7);
  r.eip = le32_at(g, 8);
  r.eflags = le32_at(g, 9);
  const uint32_t cs = le32_at(g, 10), ss = le32_at(g, 11), ds = le32_at(g, 12), es = le32_at(g, 13);
  // The low two bits of CS hold the privilege level: 73h & 3 is 3, user code.
  s.flat_user = (cs & 3) == 3 && ds == ss && es == ss;
  return s;
}

int thread_count(const std::string& first, const std::string& next) {
  // "m1" then "l" is one thread; ids are listed with commas, a few at a time.
  if (!first.starts_with("m")) return -1;
  // "m1,2" gives 2 at once; "m1" followed by "m2" gives 2 as well, since the second reply is not
  // the end mark.
  return first.find(',') == std::string::npos && next.starts_with("l") ? 1 : 2;
}

std::string read_request(uint32_t address, uint32_t size) { return "m" + hex_number(address) + "," + hex_number(size); }

std::string monitor_request(std::string_view command) { return "qRcmd," + to_hex(command); }

void StubClient::handshake() {
  rsp_.handshake();
  const std::string vc = rsp_.request("vCont?");
  // All four are required because resume_request picks any of them without asking again.
  const bool all = vc.starts_with("vCont") && vc.find(";s") != std::string::npos && vc.find(";c") != std::string::npos &&
                   vc.find(";S") != std::string::npos && vc.find(";C") != std::string::npos;
  vcont_ = all ? Support::Yes : Support::No;
}

Support StubClient::object(const std::string& name) const {
  return rsp_.supports("qXfer:" + name + ":read") ? Support::Yes : Support::No;
}

std::optional<int> StubClient::process_id() {
  const std::string qc = rsp_.request("qC");
  if (!qc.starts_with("QC")) return std::nullopt;
  std::string t = qc.substr(2);
  // "p1a.1b" becomes "1a": the dot is at 3, so two characters are taken after the p.
  if (t.starts_with("p")) t = t.substr(1, t.find('.') - 1);
  const long id = std::strtol(t.c_str(), nullptr, 16);
  if (id > 0 && id < 0x7FFFFFFF) return static_cast<int>(id);
  return std::nullopt;
}

StubClient::Object StubClient::read_object(const std::string& name, const std::string& annex) {
  Object o;
  // The bound ends the loop for a stub that never sends its last piece.
  for (int i = 0; i < 64; ++i) {
    const std::string r = rsp_.request("qXfer:" + name + ":read:" + annex + ":" + hex_number(static_cast<uint32_t>(o.data.size())) + "," +
                                       hex_number(static_cast<uint32_t>(rsp_.packet_size() - 16)));
    if (r.empty() || (r[0] != 'm' && r[0] != 'l')) {
      o.refused = true;
      break;
    }
    o.data += r.substr(1);
    // Tested after the append, because the last piece may carry data too.
    if (r[0] == 'l') break;
  }
  return o;
}

std::optional<std::string> StubClient::read_file(const std::string& path) {
  if (vfile_ == Support::No) return std::nullopt;
  const std::string opened = rsp_.request("vFile:open:" + to_hex(path) + ",0,0");
  // An empty reply means the request is unknown, so later calls return without asking; an F- error
  // concerns this file alone.
  if (opened.empty()) {
    vfile_ = Support::No;
    return std::nullopt;
  }
  vfile_ = Support::Yes;
  if (!opened.starts_with("F") || opened.starts_with("F-")) return std::nullopt;
  const std::string fd = opened.substr(1, opened.find_first_of(",;") - 1);
  // "F<count>;<the bytes, escaped as binary data>", a piece at a time.
  const size_t piece = std::max<size_t>(64, (rsp_.packet_size() - 32) / 2);
  std::string data;
  // Escaping can double a byte, hence half a packet: a packet size of 4096 gives pieces of 2032.
  for (int i = 0; i < 256; ++i) {
    const std::string r = rsp_.request("vFile:pread:" + fd + "," + hex_number(static_cast<uint32_t>(piece)) + "," +
                                       hex_number(static_cast<uint32_t>(data.size())));
    const size_t semi = r.find(';');
    if (!r.starts_with("F") || r.starts_with("F-") || semi == std::string::npos) break;
    const unsigned long n = std::strtoul(r.c_str() + 1, nullptr, 16);
    if (n == 0) break;
    data += r.substr(semi + 1, n);
    if (n < piece) break;
  }
  // Failed reads break out of the loop instead of returning, so that the descriptor is still
  // closed here.
  rsp_.request("vFile:close:" + fd);
  return data;
}

std::string StubClient::resume_request(bool step, int gdb_sig, const std::string& thread) const {
  const bool vcont = vcont_ == Support::Yes;
  std::string cmd = vcont ? "vCont;" : "";
  if (gdb_sig == 0) {
    cmd += step ? "s" : "c";
  } else {
    const uint8_t sig = static_cast<uint8_t>(gdb_sig);
    cmd += (step ? "S" : "C") + to_hex(std::span(&sig, 1));
  }
  // Signal 5 on a step of thread p1.2 gives "vCont;S05:p1.2;c"; the last action names no thread
  // and so covers the others.
  if (vcont && step && !thread.empty()) cmd += ":" + thread + ";c";
  return cmd;
}

Answer StubClient::breakpoint(int type, bool insert, uint32_t address) {
  const PointType t = type == 0 ? PointType::Software : PointType::Hardware;
  const Answer a = point_answer(rsp_.request(point_request(insert, t, address, 1)));
  if (insert) points_.learn(t, a);
  return a;
}

bool StubClient::write_memory(uint32_t address, std::span<const uint8_t> bytes) {
  return rsp_.request("M" + hex_number(address) + "," + hex_number(static_cast<uint32_t>(bytes.size())) + ":" + to_hex(bytes)) == "OK";
}

void StubClient::set_eip(uint32_t eip) {
  uint8_t le[4];
  std::memcpy(le, &eip, 4);
  if (rsp_.request("P8=" + to_hex(le)) == "OK") return;
  std::string g = rsp_.request("g");
  if (g.size() >= 9 * 8) {
    // EIP is register 8, at characters 64 to 71; the other registers go back as they were read.
    g.replace(8 * 8, 8, to_hex(le));
    rsp_.request("G" + g);
  }
}

}  // namespace kmx::remote
