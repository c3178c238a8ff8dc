// The command loop: refresh every pane, read one key, carry out its
// command, until 'q'.
#include <array>
#include <cstdlib>

#include "386.h"
#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "machine/scan_codes.h"
#include "pc/pc.h"
#include "vextrel/cp437.h"
#include "vextrel/vextrel.h"

int8_t data_type;

namespace {

// Key codes as get_key returns them: a character, or a scan code times 256.
enum : int {
  key_view0 = '1',
  key_view1 = '2',
  key_view2 = '3',
  key_about = 'a',
  key_quit = 'q',
  key_f1 = kmx::scan::F1 << 8,
  key_f2 = kmx::scan::F2 << 8,
  key_f3 = kmx::scan::F3 << 8,
  key_f4 = kmx::scan::F4 << 8,
  key_f6 = kmx::scan::F6 << 8,
  key_f7 = kmx::scan::F7 << 8,
  key_f8 = kmx::scan::F8 << 8,
  key_f9 = kmx::scan::F9 << 8,
  key_up = kmx::scan::Up << 8,
  key_pgup = kmx::scan::PgUp << 8,
  key_left = kmx::scan::Left << 8,
  key_right = kmx::scan::Right << 8,
  key_down = kmx::scan::Down << 8,
  key_pgdn = kmx::scan::PgDn << 8,
};

constexpr char status_attr = 0x07;

// A data row inside the frame: the left border, the pane blanked, the divider.
constexpr std::array<char, 68> data_row = cp437::line<67>("│                                                                 │");

// The prompt takes columns 1 to 19 and the entry at most 15 more.
const char prompt[] = "enter new address: ";
constexpr int entry_width = 15;
char temp[entry_width + 1];
const char blank_entry[] = "                                  ";
static_assert(sizeof blank_entry - 1 == sizeof prompt - 1 + entry_width);

void clear_data_rows() {
  for (int y = 36; y <= 47; ++y) tputs(0, y, data_row.data(), 0x71);
}

// The word read as a hexadecimal address, the way strtoul reads it ("0x"
// taken, conversion up to the first character that is no digit, nothing
// usable gives 0), with two limits of a 32-bit address: a value beyond 32
// bits gives FFFFFFFFh, and a word that begins with a minus sign gives 0
// rather than the negated value.
uint32_t entry_address(const char* word) {
  if (word[0] == '-') return 0;
  const unsigned long v = std::strtoul(word, nullptr, 16);
  return v > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// F4: the prompt on the status line, one word through the console (at
// most 15 characters: the console refuses more until the word ends, so the
// entry never overruns temp), the data window moved there.
void address_entry() {
  gotoxy(2, 50);
  textattr(status_attr);
  cprintf("%s", prompt);
  cscanf("%15s", temp);
  set_data(entry_address(temp));
  tputs(1, 49, blank_entry, status_attr);
  gotoxy(1, 1);
}

// An execution command: its message on the status line while the request
// runs, then the same number of blanks.
struct exec_message {
  const char* text;
  const char* blanks;
};

const exec_message step_message = {"step...", "       "};
const exec_message trace_message = {"trace...", "        "};
const exec_message run_message = {"run...", "      "};

void show(const exec_message& m) { tputs(1, 49, m.text, status_attr); }
void clear(const exec_message& m) { tputs(1, 49, m.blanks, status_attr); }

void fast_step() {
  show(step_message);
  vxl_goto(code_address(next_inst));
  clear(step_message);
}

void trace() {
  show(trace_message);
  vxl_trace();
  clear(trace_message);
}

// A jump or a return is traced: execution need not go on after it.
// Anything else runs to the instruction after it, calls included.
void step() {
  show(step_message);
  if (volatile_inst(processor.code_buffer))
    vxl_trace();
  else
    vxl_goto(code_address(next_inst));
  clear(step_message);
}

void run() {
  show(run_message);
  vxl_run();
  clear(run_message);
}

// The browsing keys: a decreasing move is made only when the address is
// at least the step; an increasing one wraps past FFFFFFFFh.
void move_data_down(uint32_t step) {
  if (processor.data < step) return;
  processor.data -= step;
  set_data(processor.data);
}

void move_data_up(uint32_t step) {
  processor.data += step;
  set_data(processor.data);
}

}  // namespace

void main_loop() {
  data_type = 0;
  for (;;) {
    update_screen();
    const int key = get_key();
    switch (key) {
      case key_view0: target_view(0); break;
      case key_view1: target_view(1); break;
      case key_view2: target_view(2); break;
      case key_about: about(); break;
      case key_f1:
        data_type = data_type == 0 ? 3 : 0;
        clear_data_rows();
        break;
      case key_f2:
        data_type = 1;
        clear_data_rows();
        break;
      case key_f3:
        data_type = 2;
        clear_data_rows();
        break;
      case key_f4: address_entry(); break;
      case key_f6: fast_step(); break;
      case key_f7: trace(); break;
      case key_f8: step(); break;
      case key_f9: run(); break;
      case key_up: move_data_down(16); break;
      case key_pgup: move_data_down(192); break;
      case key_left: move_data_down(1); break;
      case key_right: move_data_up(1); break;
      case key_down: move_data_up(16); break;
      case key_pgdn: move_data_up(192); break;
      default: break;  // no command: the next pass redraws the panes
    }
    if (key == key_quit) return;
  }
}
