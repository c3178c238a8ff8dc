#include "kormalix/panel/panel.h"

#include <algorithm>
#include <exception>
#include <set>

#include "kormalix/machine_memory.h"
#include "kormalix/panel/screen_view.h"
#include "kormalix/panel/stop.h"
#include "kormalix/panel/text.h"
#include "kormalix/screen/screen.h"
#include "kormalix/video_bios.h"

namespace kmx::panel {

namespace {

// The bytes read before and after EIP for the Code section: enough for
// the instructions before it and a screenful after.
constexpr uint32_t kCodeBefore = 64;
constexpr uint32_t kCodeAfter = 128;
constexpr int kSourceRows = 7;
constexpr int kFrames = 8;
constexpr int kTerminalRows = 6;
constexpr int kScreenCols = 40;  // the picture: 40 x 12 cells, 8 x 16 pixels a cell of 320 x 200
constexpr int kScreenRows = 12;
constexpr size_t kAnswers = 4;
constexpr size_t kPortLines = 4;  // the debug port's last lines

const char* kind_name(commands::Breakpoint::Kind k) {
  switch (k) {
    case commands::Breakpoint::Kind::Break: return "break";
    case commands::Breakpoint::Kind::TBreak: return "tbreak";
    case commands::Breakpoint::Kind::Watch: return "watch";
    case commands::Breakpoint::Kind::RWatch: return "rwatch";
    case commands::Breakpoint::Kind::AWatch: return "awatch";
  }
  return "?";
}

std::string frame_text(size_t i, const CallFrame& f) {
  std::string s = "#" + std::to_string(i) + " " + hex(f.pc);
  if (!f.where.empty()) s += " " + f.where;
  if (f.source) s += "  " + f.source->file + ":" + std::to_string(f.source->line);
  return s;
}

}  // namespace

std::vector<HostLine> fit_sections(std::span<const Section> sections, Display::Size size) {
  std::vector<HostLine> out;
  if (size.rows <= 0 || size.columns <= 0) return out;
  const size_t width = static_cast<size_t>(size.columns);
  for (const Section& s : sections) {
    if (s.body.empty()) continue;
    if (out.size() + 1 + s.body.size() > static_cast<size_t>(size.rows)) break;
    out.push_back(title_line(s.name, s.detail, width));
    for (const HostLine& l : s.body) out.push_back(cut(l, width));
  }
  return out;
}

std::vector<HostLine> breakpoint_lines(std::span<const commands::Breakpoint> breakpoints) {
  std::vector<HostLine> out;
  for (const commands::Breakpoint& bp : breakpoints) {
    std::string s = std::to_string(bp.number) + " " + kind_name(bp.kind);
    s.resize(std::max<size_t>(s.size(), 10), ' ');
    s += std::string(bp.enabled ? "y " : "n ") + hex(bp.address) + " " + bp.location;
    if (bp.hits > 0) s += "  hits " + std::to_string(bp.hits);
    if (!bp.condition.empty()) s += "  if " + bp.condition;
    if (bp.ignore > 0) s += "  ignore " + std::to_string(bp.ignore);
    out.push_back({{s, bp.enabled ? kHostPlain : kHostDim}});
  }
  return out;
}

Panel::Panel() = default;
Panel::~Panel() = default;

// The target's screen in the panel's own machine, never the debugger's:
// a picture in the video mode of the target's display, else the text of
// its terminal (view 1, its last lines).
std::vector<HostLine> Panel::screen_lines(Backend& b, const SystemInfo& s, size_t width) {
  if (!screen_) {
    screen_ = std::make_unique<MachineMemory>();
    video_power_on(*screen_);
  }
  MachineMemory& m = *screen_;
  if (s.mode == kTargetMode13h || s.mode == kTargetHiColour) {
    const Int10Regs set = s.mode == kTargetMode13h ? Int10Regs{0x0013, 0, 0, 0} : Int10Regs{kInt10VesaSetMode, kModeVesa110h, 0, 0};
    if (m.video().mode != (s.mode == kTargetMode13h ? kMode13h : kModeVesa110h)) video_bios(m, set, {});
    b.show(0, m);
    return picture_lines(render(m), std::min(kScreenCols, static_cast<int>(width)), kScreenRows);
  }
  if (m.video().mode != kModeText) video_power_on(m);
  b.show(1, m);
  return terminal_lines(m, kTerminalRows, width);
}

std::vector<HostLine> Panel::build(Backend& b, const StopContext& c, Display::Size size) {
  if (size.rows <= 0 || size.columns <= 0) return {};
  try {
    return sections(b, c, size);
  } catch (const std::exception& e) {
    // A machine that fails a question (a stub gone mid-stop) leaves the
    // panel saying so; the session goes on.
    const Section failed{"Panel", {}, {{{std::string("cannot be built: ") + e.what(), kHostError}}}};
    return fit_sections(std::span(&failed, 1), size);
  }
}

std::vector<HostLine> Panel::sections(Backend& b, const StopContext& c, Display::Size size) {
  const size_t width = static_cast<size_t>(size.columns);
  const Registers r = b.registers();
  const std::vector<MachineRegister> machine = b.machine_registers();
  std::vector<Section> sections;

  // Stop.
  const std::string facts = c.words.empty() ? b.stop_facts().words : std::string();
  const std::string ended = c.result == kStopEnded ? b.end_description() : std::string();
  sections.push_back({"Stop", {}, {{{stop_words(c.result, c.words, facts, ended), kHostMark}}}});

  // Debug port: what a kernel said last, right under why it stopped.
  {
    Section s{"Debug port", "E9h", {}};
    for (std::string& l : last_lines(b.debug_port_text(), kPortLines)) s.body.push_back({{std::move(l), kHostPlain}});
    sections.push_back(std::move(s));
  }

  // Code.
  std::set<uint32_t> breaks;
  for (const commands::Breakpoint& bp : c.breakpoints)
    if (bp.enabled && !commands::is_watchpoint(bp.kind)) breaks.insert(bp.address);
  const uint32_t from = r.eip >= kCodeBefore ? r.eip - kCodeBefore : 0;
  std::vector<uint8_t> bytes(r.eip - from + kCodeAfter);
  b.read_memory(from, bytes);
  const std::string here = b.describe(r.eip);
  const int code_rows = std::clamp(size.rows / 4, 4, 14);
  // A step within the last listing: its instructions lead to EIP.
  std::optional<uint32_t> known;
  const size_t before = code_before(code_rows);
  if (const auto at = std::find(last_listing_.begin(), last_listing_.end(), r.eip); at != last_listing_.end())
    known = static_cast<size_t>(at - last_listing_.begin()) >= before ? *(at - static_cast<std::ptrdiff_t>(before)) : last_listing_.front();
  const std::vector<Instruction> insns =
      listing(bytes, from, r.eip, function_start(here, r.eip), before, static_cast<size_t>(code_rows), &decoded_, known);
  last_listing_.clear();
  for (const Instruction& i : insns) last_listing_.push_back(i.address);
  const CodeNames names{[&b](uint32_t a) { return b.describe(a); }, [&b](uint32_t a) { return b.source_place(a); },
                        [this](const SourcePlace& p) { return sources_.line(p); }};
  sections.push_back({"Code", here, code_lines(insns, r.eip, code_rows, names, breaks)});

  // Source.
  if (const std::optional<SourcePlace> place = b.source_place(r.eip))
    sections.push_back({"Source", place->file + ":" + std::to_string(place->line), sources_.around(*place, kSourceRows)});

  // Backtrace.
  {
    Section s{"Backtrace", {}, {}};
    const std::vector<CallFrame> frames = b.backtrace(kFrames);
    for (size_t i = 0; i < frames.size(); ++i) s.body.push_back({{frame_text(i, frames[i]), i == 0 ? kHostMark : kHostPlain}});
    sections.push_back(std::move(s));
  }

  // Registers.
  sections.push_back({"Registers", {}, register_lines(r, machine, last_, width)});
  sections.push_back({"Breakpoints", {}, breakpoint_lines(c.breakpoints)});
  const SystemInfo sys = b.system();
  try {
    sections.push_back({"Screen", {}, screen_lines(b, sys, width)});
  } catch (const std::exception& e) {
    // A machine that cannot show its screen now (QEMU's screendump gone
    // wrong) says so in the section; the rest of the panel stands.
    sections.push_back({"Screen", {}, {{{e.what(), kHostError}}}});
  }
  {
    Section s{"Answers", {}, {}};
    const size_t first = c.answers.size() > kAnswers ? c.answers.size() - kAnswers : 0;
    for (size_t i = first; i < c.answers.size(); ++i) s.body.push_back({{c.answers[i], kHostPlain}});
    sections.push_back(std::move(s));
  }
  sections.push_back({"x87/SSE", {}, vector_lines(machine, last_, width)});

  last_ = register_values(r, machine);
  return fit_sections(sections, size);
}

}  // namespace kmx::panel
