// The program's texts are 8-bit. On screen they become QStrings here, in one place.
#pragma once

#include <QString>

#include <string>
#include <string_view>

// UTF-8 when the bytes are valid UTF-8, otherwise Windows-1252: stations and servers
// send both, and a Windows-1252 text is almost never valid UTF-8 by accident.
QString FromAnsi(std::string_view text);

// The 8-bit form of a text from the screen (UTF-8).
std::string ToAnsi(const QString& text);
