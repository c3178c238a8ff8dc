#include "kormalix/displays/terminal/glyphs.h"

namespace kmx::terminal {

namespace {

// Codes 80h to FFh, one a line, with the glyph each one is.
// clang-format off
constexpr Fallback kHigh[128] = {
    /* 80 */ {Glyph::Letter, 'C'},       // Ç latin capital letter c with cedilla
    /* 81 */ {Glyph::Letter, 'u'},       // ü latin small letter u with diaeresis
    /* 82 */ {Glyph::Letter, 'e'},       // é latin small letter e with acute
    /* 83 */ {Glyph::Letter, 'a'},       // â latin small letter a with circumflex
    /* 84 */ {Glyph::Letter, 'a'},       // ä latin small letter a with diaeresis
    /* 85 */ {Glyph::Letter, 'a'},       // à latin small letter a with grave
    /* 86 */ {Glyph::Letter, 'a'},       // å latin small letter a with ring above
    /* 87 */ {Glyph::Letter, 'c'},       // ç latin small letter c with cedilla
    /* 88 */ {Glyph::Letter, 'e'},       // ê latin small letter e with circumflex
    /* 89 */ {Glyph::Letter, 'e'},       // ë latin small letter e with diaeresis
    /* 8A */ {Glyph::Letter, 'e'},       // è latin small letter e with grave
    /* 8B */ {Glyph::Letter, 'i'},       // ï latin small letter i with diaeresis
    /* 8C */ {Glyph::Letter, 'i'},       // î latin small letter i with circumflex
    /* 8D */ {Glyph::Letter, 'i'},       // ì latin small letter i with grave
    /* 8E */ {Glyph::Letter, 'A'},       // Ä latin capital letter a with diaeresis
    /* 8F */ {Glyph::Letter, 'A'},       // Å latin capital letter a with ring above
    /* 90 */ {Glyph::Letter, 'E'},       // É latin capital letter e with acute
    /* 91 */ {Glyph::Letter, 'a'},       // æ latin small letter ae
    /* 92 */ {Glyph::Letter, 'A'},       // Æ latin capital letter ae
    /* 93 */ {Glyph::Letter, 'o'},       // ô latin small letter o with circumflex
    /* 94 */ {Glyph::Letter, 'o'},       // ö latin small letter o with diaeresis
    /* 95 */ {Glyph::Letter, 'o'},       // ò latin small letter o with grave
    /* 96 */ {Glyph::Letter, 'u'},       // û latin small letter u with circumflex
    /* 97 */ {Glyph::Letter, 'u'},       // ù latin small letter u with grave
    /* 98 */ {Glyph::Letter, 'y'},       // ÿ latin small letter y with diaeresis
    /* 99 */ {Glyph::Letter, 'O'},       // Ö latin capital letter o with diaeresis
    /* 9A */ {Glyph::Letter, 'U'},       // Ü latin capital letter u with diaeresis
    /* 9B */ {Glyph::Letter, 'c'},       // ¢ cent sign
    /* 9C */ {Glyph::Letter, '?'},       // £ pound sign
    /* 9D */ {Glyph::Letter, '?'},       // ¥ yen sign
    /* 9E */ {Glyph::Letter, '?'},       // ₧ peseta sign
    /* 9F */ {Glyph::Letter, '?'},       // ƒ latin small letter f with hook
    /* A0 */ {Glyph::Letter, 'a'},       // á latin small letter a with acute
    /* A1 */ {Glyph::Letter, 'i'},       // í latin small letter i with acute
    /* A2 */ {Glyph::Letter, 'o'},       // ó latin small letter o with acute
    /* A3 */ {Glyph::Letter, 'u'},       // ú latin small letter u with acute
    /* A4 */ {Glyph::Letter, 'n'},       // ñ latin small letter n with tilde
    /* A5 */ {Glyph::Letter, 'N'},       // Ñ latin capital letter n with tilde
    /* A6 */ {Glyph::Letter, '?'},       // ª feminine ordinal indicator
    /* A7 */ {Glyph::Letter, '?'},       // º masculine ordinal indicator
    /* A8 */ {Glyph::Letter, '?'},       // ¿ inverted question mark
    /* A9 */ {Glyph::Letter, '?'},       // ⌐ reversed not sign
    /* AA */ {Glyph::Letter, '?'},       // ¬ not sign
    /* AB */ {Glyph::Letter, '?'},       // ½ vulgar fraction one half
    /* AC */ {Glyph::Letter, '?'},       // ¼ vulgar fraction one quarter
    /* AD */ {Glyph::Letter, '?'},       // ¡ inverted exclamation mark
    /* AE */ {Glyph::Letter, '?'},       // « left-pointing double angle quotation mark
    /* AF */ {Glyph::Letter, '?'},       // » right-pointing double angle quotation mark
    /* B0 */ {Glyph::Board},             // ░ light shade
    /* B1 */ {Glyph::Board},             // ▒ medium shade
    /* B2 */ {Glyph::Board},             // ▓ dark shade
    /* B3 */ {Glyph::VLine},             // │ light vertical
    /* B4 */ {Glyph::RTee},              // ┤ light vertical and left
    /* B5 */ {Glyph::RTee},              // ╡ vertical single and left double
    /* B6 */ {Glyph::RTee},              // ╢ vertical double and left single
    /* B7 */ {Glyph::URCorner},          // ╖ down double and left single
    /* B8 */ {Glyph::URCorner},          // ╕ down single and left double
    /* B9 */ {Glyph::RTee},              // ╣ double vertical and left
    /* BA */ {Glyph::VLine},             // ║ double vertical
    /* BB */ {Glyph::URCorner},          // ╗ double down and left
    /* BC */ {Glyph::LRCorner},          // ╝ double up and left
    /* BD */ {Glyph::LRCorner},          // ╜ up double and left single
    /* BE */ {Glyph::LRCorner},          // ╛ up single and left double
    /* BF */ {Glyph::URCorner},          // ┐ light down and left
    /* C0 */ {Glyph::LLCorner},          // └ light up and right
    /* C1 */ {Glyph::BTee},              // ┴ light up and horizontal
    /* C2 */ {Glyph::TTee},              // ┬ light down and horizontal
    /* C3 */ {Glyph::LTee},              // ├ light vertical and right
    /* C4 */ {Glyph::HLine},             // ─ light horizontal
    /* C5 */ {Glyph::Plus},              // ┼ light vertical and horizontal
    /* C6 */ {Glyph::LTee},              // ╞ vertical single and right double
    /* C7 */ {Glyph::LTee},              // ╟ vertical double and right single
    /* C8 */ {Glyph::LLCorner},          // ╚ double up and right
    /* C9 */ {Glyph::ULCorner},          // ╔ double down and right
    /* CA */ {Glyph::BTee},              // ╩ double up and horizontal
    /* CB */ {Glyph::TTee},              // ╦ double down and horizontal
    /* CC */ {Glyph::LTee},              // ╠ double vertical and right
    /* CD */ {Glyph::HLine},             // ═ double horizontal
    /* CE */ {Glyph::Plus},              // ╬ double vertical and horizontal
    /* CF */ {Glyph::BTee},              // ╧ up single and horizontal double
    /* D0 */ {Glyph::BTee},              // ╨ up double and horizontal single
    /* D1 */ {Glyph::TTee},              // ╤ down single and horizontal double
    /* D2 */ {Glyph::TTee},              // ╥ down double and horizontal single
    /* D3 */ {Glyph::LLCorner},          // ╙ up double and right single
    /* D4 */ {Glyph::LLCorner},          // ╘ up single and right double
    /* D5 */ {Glyph::ULCorner},          // ╒ down single and right double
    /* D6 */ {Glyph::ULCorner},          // ╓ down double and right single
    /* D7 */ {Glyph::Plus},              // ╫ vertical double and horizontal single
    /* D8 */ {Glyph::Plus},              // ╪ vertical single and horizontal double
    /* D9 */ {Glyph::LRCorner},          // ┘ light up and left
    /* DA */ {Glyph::ULCorner},          // ┌ light down and right
    /* DB */ {Glyph::Block},             // █ full block
    /* DC */ {Glyph::Block},             // ▄ lower half block
    /* DD */ {Glyph::Block},             // ▌ left half block
    /* DE */ {Glyph::Block},             // ▐ right half block
    /* DF */ {Glyph::Block},             // ▀ upper half block
    /* E0 */ {Glyph::Letter, '?'},       // α greek small letter alpha
    /* E1 */ {Glyph::Letter, '?'},       // ß latin small letter sharp s
    /* E2 */ {Glyph::Letter, '?'},       // Γ greek capital letter gamma
    /* E3 */ {Glyph::Letter, '?'},       // π greek small letter pi
    /* E4 */ {Glyph::Letter, '?'},       // Σ greek capital letter sigma
    /* E5 */ {Glyph::Letter, '?'},       // σ greek small letter sigma
    /* E6 */ {Glyph::Letter, '?'},       // µ micro sign
    /* E7 */ {Glyph::Letter, '?'},       // τ greek small letter tau
    /* E8 */ {Glyph::Letter, '?'},       // Φ greek capital letter phi
    /* E9 */ {Glyph::Letter, '?'},       // Θ greek capital letter theta
    /* EA */ {Glyph::Letter, '?'},       // Ω greek capital letter omega
    /* EB */ {Glyph::Letter, '?'},       // δ greek small letter delta
    /* EC */ {Glyph::Letter, '?'},       // ∞ infinity
    /* ED */ {Glyph::Letter, '?'},       // φ greek small letter phi
    /* EE */ {Glyph::Letter, '?'},       // ε greek small letter epsilon
    /* EF */ {Glyph::Letter, '?'},       // ∩ intersection
    /* F0 */ {Glyph::Letter, '?'},       // ≡ identical to
    /* F1 */ {Glyph::Letter, '?'},       // ± plus-minus sign
    /* F2 */ {Glyph::Letter, '?'},       // ≥ greater-than or equal to
    /* F3 */ {Glyph::Letter, '?'},       // ≤ less-than or equal to
    /* F4 */ {Glyph::Letter, '?'},       // ⌠ top half integral
    /* F5 */ {Glyph::Letter, '?'},       // ⌡ bottom half integral
    /* F6 */ {Glyph::Letter, '?'},       // ÷ division sign
    /* F7 */ {Glyph::Letter, '?'},       // ≈ almost equal to
    /* F8 */ {Glyph::Letter, '?'},       // ° degree sign
    /* F9 */ {Glyph::Letter, '?'},       // ∙ bullet operator
    /* FA */ {Glyph::Letter, '?'},       // · middle dot
    /* FB */ {Glyph::Letter, '?'},       // √ square root
    /* FC */ {Glyph::Letter, '?'},       // ⁿ superscript latin small letter n
    /* FD */ {Glyph::Letter, '?'},       // ² superscript two
    /* FE */ {Glyph::Letter, '?'},       // ■ black square
    /* FF */ {Glyph::Letter, '?'},       //   no-break space
};
// clang-format on

}  // namespace

Fallback fallback_glyph(uint8_t c) {
  if (c >= 0x80) return kHigh[c - 0x80];
  if (c >= 0x20 && c < 0x7F) return {Glyph::Letter, static_cast<char>(c)};
  return {};  // the control characters' pictures and ⌂
}

}  // namespace kmx::terminal
