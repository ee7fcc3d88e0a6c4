#pragma once
// Readable GoogleTest failures for Qt texts (otherwise printed as "2-byte object" dumps). Found by
// argument-dependent lookup, so it is declared where QString is: the global namespace.
#include <QString>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
