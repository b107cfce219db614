// Strict integer parsing, ASCII-only text helpers, and the windows-1252 reading of stored text.
#include "platform/StrUtils.h"

#include <cstring>

// Digits are summed in 64 bits, and the loop stops once the value passes INT32_MAX + 1, so a long
// run of digits cannot overflow. That bound still lets "-2147483648" through to become INT32_MIN,
// while "2147483648" passes the loop and is refused by the range check after the sign.
std::optional<int32_t> TryStrToInt(std::string_view text) {
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // An empty text or a lone "+" or "-" is no number.
    if (pos == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > int64_t(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return int32_t(value);
}

int32_t StrToInt(std::string_view text) {
    if (auto value = TryStrToInt(text)) return *value;
    // The whole text is quoted as it came, blanks included.
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

int32_t StrToIntDef(std::string_view text, int32_t defaultValue) { return TryStrToInt(text).value_or(defaultValue); }

std::string IntToStr(int64_t value) { return std::to_string(value); }

std::string UpperCase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return result;
}

std::string LowerCase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return result;
}

std::string Trim(std::string_view text) {
    // The cast to uint8_t keeps bytes above 127 from counting as blank where char is signed. Tab,
    // newline and NUL are blank, since every byte up to 0x20 is.
    auto isBlank = [](char c) { return uint8_t(c) <= ' '; };
    size_t first = 0, last = text.size();
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    return std::string(text.substr(first, last - first));
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only a-z are folded, so bytes above 127 must match exactly.
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

int CompareStr(std::string_view a, std::string_view b) {
    // memcmp orders bytes as unsigned, so bytes above 127 sort after ASCII. Example: "ab" against
    // "abc" has two equal common bytes, so the shorter one is first and the result is -1.
    size_t common = std::min(a.size(), b.size());
    if (common) {
        int c = std::memcmp(a.data(), b.data(), common);
        if (c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

namespace {

// Windows-1252 at 0x80..0x9F (the rest of the code page is Latin-1, byte = code point).
constexpr char16_t Windows1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                          0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The code point of the well-formed sequence of Length bytes at the start of Text.
char32_t Utf8CodePoint(std::string_view text, size_t length) {
    // Indexed by the sequence length, the mask keeps the 7, 5, 4 or 3 payload bits of the lead
    // byte; index 0 is unused. Each following byte adds 6 bits. Example: C3 A9 gives 0x03 << 6 |
    // 0x29 = 0xE9.
    static constexpr uint8_t LeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t point = uint8_t(text[0]) & LeadMask[length];
    for (size_t i = 1; i < length; ++i) point = (point << 6) | (uint8_t(text[i]) & 0x3F);
    return point;
}

void AppendUtf8(std::string& text, char32_t point) {
    // At most three bytes are written, which covers every caller here: a byte value or an entry of
    // the char16_t table. Example: 0xE9 becomes C3 A9.
    if (point < 0x80) {
        text += char(point);
    } else if (point < 0x800) {
        text += char(0xC0 | (point >> 6));
        text += char(0x80 | (point & 0x3F));
    } else {
        text += char(0xE0 | (point >> 12));
        text += char(0x80 | ((point >> 6) & 0x3F));
        text += char(0x80 | (point & 0x3F));
    }
}

// The windows-1252 byte of a character, or -1 when the code page lacks it.
int Windows1252Byte(char32_t point) {
    // 0x80..0x9F are found by a linear search of the 32 table entries.
    if (point < 0x80 || (point >= 0xA0 && point <= 0xFF)) return int(point);
    for (int i = 0; i < 32; ++i)
        if (Windows1252High[i] == point) return 0x80 + i;
    return -1;
}

} // namespace

bool IsUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (uint8_t(text[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t length = Utf8SequenceLength(text.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
    std::string text;
    // The reserve is a guess: bytes from 0x80 up take two or three bytes each, so the text may
    // still grow.
    text.reserve(bytes.size() + bytes.size() / 2);
    for (char c : bytes) {
        auto b = uint8_t(c);
        AppendUtf8(text, b >= 0x80 && b < 0xA0 ? Windows1252High[b - 0x80] : char32_t(b));
    }
    return text;
}

// Pure ASCII counts as UTF-8 and is copied unchanged.
std::string TextAsUtf8(std::string_view text) { return IsUtf8(text) ? std::string(text) : Windows1252ToUtf8(text); }

std::optional<std::string> Utf8ToWindows1252(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    // One malformed sequence or one character outside the code page gives nothing at all, never a
    // partial result. Example: "é" (C3 A9) becomes 0xE9, but any four-byte character fails,
    // because the table holds only char16_t values.
    for (size_t i = 0; i < text.size();) {
        size_t length = Utf8SequenceLength(text.substr(i));
        if (length == 0) return std::nullopt;
        int byte = Windows1252Byte(Utf8CodePoint(text.substr(i), length));
        if (byte < 0) return std::nullopt;
        bytes += char(byte);
        i += length;
    }
    return bytes;
}
