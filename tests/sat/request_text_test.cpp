// The texts a download request shows on screen, without the GUI.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "sat/request_text.h"
#include "sat/requests.h"

namespace quillan::sat {
namespace {

TEST(RequestText, TimeDatesDirectionsAndShortMessages) {
    const QDateTime now(QDate(2026, 3, 18), QTime(12, 0), Qt::UTC);
    // The pairs sit on both sides of each change of unit. Hours run up to 47 h 59 min; from 2,880
    // minutes only whole days are shown, rounded down, so 4,319 minutes, one short of three days,
    // is still "2 d".
    const std::pair<int, const char*> elapsed[] = {{0, "0 min"},          {59, "59 min"}, {60, "1 h 0 min"},
                                                   {2879, "47 h 59 min"}, {2880, "2 d"},  {4319, "2 d"},
                                                   {4320, "3 d"}};
    for (const auto& [minutes, text] : elapsed) {
        // The time goes through db_timestamp, so the text has the form in which rows store it.
        EXPECT_EQ(elapsed_text(db_timestamp(now.addSecs(-60LL * minutes)), now), QString::fromUtf8(text)) << minutes;
    }
    EXPECT_EQ(elapsed_text(QString(), now), QString());

    EXPECT_EQ(display_date(QStringLiteral("2024-05-01")), QStringLiteral("01/05/2024"));
    EXPECT_EQ(display_date(QStringLiteral("2024-05-01T10:00:00")), QStringLiteral("01/05/2024"));
    // Text that is not a date comes back as it is, so nothing disappears from the screen.
    EXPECT_EQ(display_date(QStringLiteral("mayo")), QStringLiteral("mayo"));
    EXPECT_EQ(display_date(QString()), QString());

    EXPECT_EQ(direction_text(DIRECTION_EMITIDOS), QStringLiteral("Emitidas"));
    EXPECT_EQ(direction_text(DIRECTION_RECIBIDOS), QStringLiteral("Recibidas"));
    // A direction without a text of its own is made readable from its code: underscores become
    // spaces and words get a capital.
    EXPECT_EQ(direction_text(QStringLiteral("PAQUETE_RECUPERADO")), QStringLiteral("Paquete Recuperado"));

    const QString long_line = QString(120, QLatin1Char('x'));
    // For a finished download the counts are picked out of the stored message. Zero new XML is
    // shown, zero duplicates is left out. An empty message falls back on a text for the status.
    // Errors keep only their first line: 110 characters stay whole, 120 are cut to 107 and an
    // ellipsis.
    const struct {
        QString status;
        QString message;
        QString expected;
    } messages[] = {
        {STATUS_DESCARGADA, QStringLiteral("Terminada. Paquetes: 1 | XML nuevos: 5 | Duplicados: 0"),
         QStringLiteral("5 XML nuevos")},
        {STATUS_DESCARGADA, QStringLiteral("ZIP externo importado. XML nuevos: 0 | Duplicados: 9"),
         QStringLiteral("0 XML nuevos · 9 ya existían")},
        {STATUS_DESCARGADA,
         QStringLiteral("Terminada. Paquetes: 2 | Metadatos nuevos: 40 | Metadatos ya conocidos: 3 | No procesados: 0"),
         QStringLiteral("40 metadatos nuevos · 3 ya conocidos")},
        {STATUS_DESCARGADA, QStringLiteral("Terminada."), QStringLiteral("Terminada.")},
        {STATUS_EN_PROCESO, QString(), QStringLiteral("El SAT sigue preparando sus facturas.")},
        {STATUS_ACEPTADA, QString(), QStringLiteral("Esperando respuesta del SAT.")},
        {STATUS_TERMINADA_SIN_PAQUETES, QString(), QStringLiteral("El SAT no encontró CFDI en el periodo.")},
        {STATUS_REINTENTANDO, QString(), QStringLiteral("Faltan paquetes por descargar; se reintenta solo.")},
        {STATUS_ERROR, QStringLiteral("Primera línea\nsegunda"), QStringLiteral("Primera línea")},
        {STATUS_ERROR, QString(110, QLatin1Char('y')), QString(110, QLatin1Char('y'))},
        {STATUS_ERROR, long_line, long_line.left(107) + QStringLiteral("…")},
    };
    for (const auto& m : messages)
        EXPECT_EQ(short_request_message(m.status, m.message), m.expected) << m.message.toStdString();
}

}  // namespace
}  // namespace quillan::sat
