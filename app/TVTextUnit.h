// The program's texts are 8-bit. On screen they become QStrings here, in one place.
#pragma once

#include <QString>

#include <string>
#include <string_view>

// Stations and servers send UTF-8, Windows-1252, and both in one text (an artist in
// Latin-1 and a title in UTF-8). Decoded run by run: every well-formed UTF-8 sequence
// as UTF-8, every other byte as Windows-1252. A text that is all UTF-8 or all
// Windows-1252 reads as that; a Windows-1252 text almost never holds a valid
// multi-byte sequence by accident. A byte-order mark at the very start is dropped.
// Linear in the text's length, whatever it holds.
QString FromAnsi(std::string_view text);

// The song line's text for an ICY title: FromAnsi, then the character references
// (`&#NNNN;`, `&#xHHHH;`) and the five XML entities (`&amp;` `&lt;` `&gt;` `&quot;`
// `&apos;`) decoded, which Icecast writes for characters its mount's charset lacks.
// Only well-formed references to characters XML allows are decoded; anything else (a
// lone "&", `&#;`, `&#12` without ";", `&#0;`, a surrogate, a number past U+10FFFF, an
// unknown name, `&#X41;`) stays as it stands. Decoded once: what a reference yields is
// never read again, so `&#38;amp;` shows "&amp;" and `&#60;b>` shows "<b>" as text.
// Linear in the text's length.
QString SongText(std::string_view title);

// The 8-bit form of a text from the screen (UTF-8).
std::string ToAnsi(const QString& text);
