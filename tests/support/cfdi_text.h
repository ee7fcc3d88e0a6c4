/*
 * Builds XML text by appending to one growing string, and holds the word lists that fill it. A
 * caller chains open, leaf, raw and close on a single writer, then reads the result through text.
 * Attribute values pass through the escaper on their way in, while element names, attribute names
 * and raw text go in exactly as given. The writer keeps no stack of open elements, so the caller
 * must close each one itself, innermost first.
 */
#pragma once
// The pieces the CFDI generator writes with (private to cfdi_generator.cpp): a tiny XML writer and the
// invented names, places and products, accents and "Ñ" included.
#include <QString>
#include <utility>
#include <vector>

namespace quillan::test::cfdi_text {

// Makes a value fit for a double-quoted attribute, so an apostrophe can stay as it is. One pass
// over the input means an ampersand it has just written is not escaped again: ½" becomes ½&quot;
// and A&B becomes A&amp;B. Text that is already escaped would be escaped twice.
inline QString escape(const QString& s) {
    QString out;
    // Room for a few entities before the string has to grow; longer results still fit, since this
    // is no limit.
    out.reserve(s.size() + 8);
    for (QChar c : s) {
        switch (c.unicode()) {
            case u'&': out += QStringLiteral("&amp;"); break;
            case u'<': out += QStringLiteral("&lt;"); break;
            case u'>': out += QStringLiteral("&gt;"); break;
            case u'"': out += QStringLiteral("&quot;"); break;
            // Accents and Ñ pass through unchanged, as do both halves of a surrogate pair.
            default: out += c;
        }
    }
    return out;
}

// A tiny writer: elements with attributes in the order given.
class Xml {
public:
    // Attributes keep the order of the vector, and duplicates are written as they come. With empty
    // set the tag closes itself, as in <a b="1"/>, and must not be followed by a close for the
    // same name.
    Xml& open(const QString& name, const std::vector<std::pair<QString, QString>>& attrs, bool empty = false) {
        text_ += QLatin1Char('<') + name;
        for (const auto& [k, v] : attrs)
            text_ += QLatin1Char(' ') + k + QStringLiteral("=\"") + escape(v) + QLatin1Char('"');
        text_ += empty ? QStringLiteral("/>") : QStringLiteral(">");
        return *this;
    }
    Xml& leaf(const QString& name, const std::vector<std::pair<QString, QString>>& attrs) {
        return open(name, attrs, true);
    }
    Xml& close(const QString& name) {
        text_ += QStringLiteral("</") + name + QLatin1Char('>');
        return *this;
    }
    // Skips escaping, so the caller answers for well-formed text; element content with & or < must
    // be escaped beforehand.
    Xml& raw(const QString& text) {
        text_ += text;
        return *this;
    }
    // The reference points into the writer: it shows later appends and must not outlive it.
    [[nodiscard]] const QString& text() const { return text_; }

private:
    QString text_;
};

using Attrs = std::vector<std::pair<QString, QString>>;

inline const std::vector<QString> FIRST_NAMES = {
    QStringLiteral("José"),  QStringLiteral("María"),   QStringLiteral("Ángel"),  QStringLiteral("Begoña"),
    QStringLiteral("Iñaki"), QStringLiteral("Sofía"),   QStringLiteral("Raúl"),   QStringLiteral("Jesús"),
    QStringLiteral("Inés"),  QStringLiteral("Joaquín"), QStringLiteral("Noemí"),  QStringLiteral("Rubén"),
    QStringLiteral("Lucía"), QStringLiteral("Héctor"),  QStringLiteral("Mónica"), QStringLiteral("Efraín")};
inline const std::vector<QString> SURNAMES = {
    QStringLiteral("Muñoz"),   QStringLiteral("Peña"),      QStringLiteral("Núñez"),     QStringLiteral("Ibáñez"),
    QStringLiteral("Gómez"),   QStringLiteral("Hernández"), QStringLiteral("Martínez"),  QStringLiteral("Pérez"),
    QStringLiteral("Íñiguez"), QStringLiteral("Zúñiga"),    QStringLiteral("Castañeda"), QStringLiteral("Yáñez"),
    QStringLiteral("Ordóñez"), QStringLiteral("Avendaño"),  QStringLiteral("Montaño"),   QStringLiteral("Quiñones")};
inline const std::vector<QString> COMPANY_WORDS = {QStringLiteral("Comercializadora"), QStringLiteral("Distribuidora"),
                                                   QStringLiteral("Servicios"),        QStringLiteral("Transportes"),
                                                   QStringLiteral("Construcciones"),   QStringLiteral("Alimentos"),
                                                   QStringLiteral("Tecnología"),       QStringLiteral("Ferretería")};
inline const std::vector<QString> COMPANY_PLACES = {
    QStringLiteral("del Bajío"),  QStringLiteral("Peñasco"),      QStringLiteral("de Oaxaca"),
    QStringLiteral("Río Bravo"),  QStringLiteral("del Pacífico"), QStringLiteral("Cañada Honda"),
    QStringLiteral("de Yucatán"), QStringLiteral("Montaña Azul"), QStringLiteral("Año Nuevo")};
// The inch mark in the second entry makes the escaping of quotes matter in attribute values.
inline const std::vector<QString> PRODUCTS = {QStringLiteral("Servicio de consultoría en informática"),
                                              QStringLiteral("Tornillo hexagonal de acero ½\""),
                                              QStringLiteral("Café de Córdoba, bolsa 1 kg"),
                                              QStringLiteral("Mantenimiento de camión"),
                                              QStringLiteral("Papelería: cuadernos y bolígrafos"),
                                              QStringLiteral("Refresco de cola 600 ml"),
                                              QStringLiteral("Arrendamiento de oficina, mes de junio"),
                                              QStringLiteral("Piñata artesanal"),
                                              QStringLiteral("Gasolina Magna (litros)"),
                                              QStringLiteral("Honorarios médicos")};
inline const std::vector<QString> FORMAS = {QStringLiteral("01"), QStringLiteral("02"), QStringLiteral("03"),
                                            QStringLiteral("04"), QStringLiteral("28"), QStringLiteral("99")};

}  // namespace quillan::test::cfdi_text
