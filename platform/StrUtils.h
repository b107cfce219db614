// Text helpers shared by the counter database and both programs: strict integer parsing,
// decimal formatting, ASCII-only upper-casing, trimming and case-insensitive comparison, and the
// one rule for stored text that is not UTF-8. Not locale-aware on purpose: the case helpers leave
// every byte above 127 as it is.
#pragma once

#include "platform/Exception.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Raised when a text is not the number it should be.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A whole text of an optional sign and decimal digits within the 32-bit signed range, or
// nothing. No blanks, no hexadecimal, no empty text.
std::optional<int32_t> TryStrToInt(std::string_view text);
// As TryStrToInt; raises EConvertError "'<text>' is not a valid integer value" otherwise.
int32_t StrToInt(std::string_view text);
// As TryStrToInt; Default when the text is not a number.
int32_t StrToIntDef(std::string_view text, int32_t defaultValue);
std::string IntToStr(int64_t value);

// Letters a-z become A-Z; every other byte is kept.
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
// Drops leading and trailing bytes up to and including the blank (control characters too).
std::string Trim(std::string_view text);
// Equal ignoring the case of ASCII letters.
bool SameText(std::string_view a, std::string_view b);
// Byte-wise unsigned comparison, a prefix before its extensions: <0, 0 or >0.
int CompareStr(std::string_view a, std::string_view b);

// Stored names are bytes. Those typed on a page that declares UTF-8 are UTF-8; those a browser
// sent from a page that declared no character set are windows-1252. Both programs show a text
// by one rule: as it is when it is well-formed UTF-8, else as windows-1252.

// Whether Text is well-formed UTF-8: no cut, overlong or surrogate form, nothing above U+10FFFF.
bool IsUtf8(std::string_view text);
// The length of the well-formed UTF-8 sequence at the start of Text (1 for an ASCII byte), or 0
// when it begins none; for a walk that checks IsUtf8 as it goes. Inline: a page walks every name.
inline size_t Utf8SequenceLength(std::string_view text) {
    auto b = [&](size_t i) { return i < text.size() ? uint8_t(text[i]) : uint8_t(0); };
    auto tail = [&](size_t i, uint8_t low = 0x80, uint8_t high = 0xBF) { return b(i) >= low && b(i) <= high; };
    uint8_t lead = b(0);
    if (!text.empty() && lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        uint8_t low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return tail(1, low, high) && tail(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        uint8_t low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return tail(1, low, high) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// The UTF-8 of Bytes read as windows-1252; the five bytes that code page leaves free (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) stand for the control character of the same number, as browsers read them.
std::string Windows1252ToUtf8(std::string_view bytes);
// Text as it is shown: itself when it is UTF-8, else Windows1252ToUtf8 of it.
std::string TextAsUtf8(std::string_view text);
// The windows-1252 bytes of the UTF-8 Text (the inverse of Windows1252ToUtf8), or nothing when
// Text is not UTF-8 or holds a character that code page lacks.
std::optional<std::string> Utf8ToWindows1252(std::string_view text);
