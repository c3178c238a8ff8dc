// The fixed frame of the debugger screen: borders, title, the labels of the
// right-hand column, the help column and the blank status line.
#include "auxcrt/auxcrt.h"
#include "vextrel/cp437.h"
#include "vextrel/vextrel.h"

// Hand-laid tables: one entry a line, columns aligned.
// clang-format off

namespace {

using line80 = std::array<char, 81>;

// Every line has the same columns: border at 0, pane area 1 to 65, border at 66, twelve label
// columns 67 to 78, border at 79. cp437::line throws when a text is not 80 characters wide, which
// in a constexpr initialiser stops the build.
constexpr line80 title     = cp437::line<80>("┌─ .VEXTREL v1.005b2 ─────────────────────────────────────────────┬────────────┐");
// Rules off the right-hand column only. Its left part stays blank because the rows that use it, 9,
// 14, 16, 21 and 33, lie inside the code pane, which fills rows 1 to 34.
constexpr line80 separator = cp437::line<80>("│                                                                 ├────────────┤");
// Crosses the full width on row 35, the one row between the code pane and the data pane, which
// starts at row 36.
constexpr line80 divider   = cp437::line<80>("├─────────────────────────────────────────────────────────────────┼────────────┤");
constexpr line80 bottom    = cp437::line<80>("└─────────────────────────────────────────────────────────────────┴────────────┘");
constexpr line80 empty     = cp437::line<80>("│                                                                 │            │");
// The label takes columns 67 to 69 and leaves 70 to 78 blank, enough for a value of eight hex
// digits.
constexpr line80 eax       = cp437::line<80>("│                                                                 │eax         │");
constexpr line80 ebx       = cp437::line<80>("│                                                                 │ebx         │");
constexpr line80 ecx       = cp437::line<80>("│                                                                 │ecx         │");
constexpr line80 edx       = cp437::line<80>("│                                                                 │edx         │");
constexpr line80 esi       = cp437::line<80>("│                                                                 │esi         │");
constexpr line80 edi       = cp437::line<80>("│                                                                 │edi         │");
constexpr line80 esp       = cp437::line<80>("│                                                                 │esp         │");
constexpr line80 ebp       = cp437::line<80>("│                                                                 │ebp         │");
// Two flags share a row: the left label is at columns 68 and 69, the right one at 74 and 75, each
// followed by blank cells. Moving a label means moving whatever is drawn next to it.
constexpr line80 of_df     = cp437::line<80>("│                                                                 │ of    df   │");
constexpr line80 sf_zf     = cp437::line<80>("│                                                                 │ sf    zf   │");
constexpr line80 af_pf     = cp437::line<80>("│                                                                 │ af    pf   │");
constexpr line80 cf        = cp437::line<80>("│                                                                 │ cf         │");
constexpr line80 sys       = cp437::line<80>("│                                                                 │sys         │");
constexpr line80 bas       = cp437::line<80>("│                                                                 │bas         │");
constexpr line80 top       = cp437::line<80>("│                                                                 │top         │");
constexpr line80 cur       = cp437::line<80>("│                                                                 │cur         │");
constexpr line80 dat       = cp437::line<80>("│                                                                 │dat         │");
// The help texts have exactly twelve columns. "F1 byte/asc." fills them all, so a longer text
// fails the width check instead of pushing the border out.
constexpr line80 help_f1   = cp437::line<80>("│                                                                 │F1 byte/asc.│");
constexpr line80 help_f2   = cp437::line<80>("│                                                                 │F2 word     │");
constexpr line80 help_f3   = cp437::line<80>("│                                                                 │F3 dword    │");
constexpr line80 help_f4   = cp437::line<80>("│                                                                 │F4 set addr.│");
constexpr line80 help_f5   = cp437::line<80>("│                                                                 │F5 view VGA │");
constexpr line80 help_f6   = cp437::line<80>("│                                                                 │F6 f. step  │");
constexpr line80 help_f7   = cp437::line<80>("│                                                                 │F7 trace    │");
constexpr line80 help_f8   = cp437::line<80>("│                                                                 │F8 step     │");
constexpr line80 help_f9   = cp437::line<80>("│                                                                 │F9 run      │");
constexpr line80 help_q    = cp437::line<80>("│                                                                 │Q  quit     │");
constexpr line80 help_a    = cp437::line<80>("│                                                                 │A  about    │");
constexpr line80 irq       = cp437::line<80>("│                                                                 │irq         │");
// Stands on row 36, level with the first row of the data pane; the eleven empty rows below it
// complete that pane's twelve.
constexpr line80 arrow     = cp437::line<80>("│                                                                 │-->         │");
// Has no borders and is kept out of the frame table because row 49 is drawn with its own
// attribute. system_message writes to this row and blanks it again.
constexpr line80 status    = cp437::line<80>("                                                                                ");

// Rows 0 to 48, top to bottom.
const line80* const frame[49] = {
    &title,
    &eax, &ebx, &ecx, &edx, &esi, &edi, &esp, &ebp,
    &separator,
    &of_df, &sf_zf, &af_pf, &cf,
    &separator,
    &sys,
    &separator,
    &bas, &top, &cur, &dat,
    &separator,
    &help_f1, &help_f2, &help_f3, &help_f4, &help_f5, &help_f6, &help_f7, &help_f8, &help_f9, &help_q, &help_a,
    &separator,
    &irq,
    &divider,
    &arrow, &empty, &empty, &empty, &empty, &empty, &empty, &empty, &empty, &empty, &empty, &empty,
    &bottom,
};

}  // namespace

// Repaints all 50 rows, pane areas included, so whatever the panes showed is gone and they must be
// drawn again afterwards. about() relies on this to remove its box.
void debug_screen() {
  // The bound must match the table. With fewer entries than 49 the remaining pointers would be
  // null and be dereferenced here. Attribute 71h is blue on light grey.
  for (int y = 0; y < 49; ++y) tputs(0, y, frame[y]->data(), 0x71);
  // Attribute 00h is black on black, so the row looks empty until a message is written with a
  // visible colour.
  tputs(0, 49, status.data(), 0x00);
}
// clang-format on
